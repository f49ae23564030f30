// The drug catalogue with 100,000 synthetic medicines (JSON lines, brand-like names made of
// syllables): the import (parse, chunks of
// 2,000 with their ingredient rows) beside Python's sqlite3 inserting the same rows with
// executemany into the same schema and triggers, 2,000 rows a transaction, in the same run
// (bench/drug_catalogue_import_reference.py, when python3 is found); then 1,000 searches through
// DrugDatabaseService::searchDrugs beside the bare MATCH query through Database, alternating
// query by query and taking turns to go first: median and p95 of each.

#include "services/prescriptions/drug_catalogue_import.h"
#include "services/prescriptions/drug_database_service.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// A pronounceable brand-like name for medicine i (three of 48 syllables and a strength), so
// that names differ the way a real catalogue's do.
QString nameOf(int i)
{
    static const char* const syllables[] = {"ka", "lo", "mi", "zen", "tra", "vex", "dol", "pra", "cef", "amo", "nex", "rib",
                                            "sul", "tor", "vin", "xa", "bra", "cro", "dex", "fla", "gly", "hep", "ibu", "jan",
                                            "kef", "lyn", "mox", "nor", "oxi", "pan", "qui", "ros", "sta", "tel", "ura", "val",
                                            "wel", "zol", "az", "bi", "co", "di", "ef", "go", "hy", "il", "ju", "ke"};
    const int n = 48;
    return QString::fromLatin1(syllables[i % n]) + QString::fromLatin1(syllables[(i / n) % n]) +
           QString::fromLatin1(syllables[(i / (n * n)) % n]) + QStringLiteral(" %1").arg(100 + i % 900);
}

QString lines(int n)
{
    QString text;
    text.reserve(n * 130);
    for (int i = 0; i < n; ++i) {
        const QString composition = i % 7 == 0 ? QStringLiteral("Amoxycillin + Clavulanic Acid (%1mg+125mg)").arg(250 + i % 500)
                                               : QStringLiteral("Molecule%1 (%2mg)").arg(i % 997).arg(10 + i % 90);
        QString name = nameOf(i);
        name[0] = name[0].toUpper();
        text += QStringLiteral("{\"name\":\"%1\",\"composition\":\"%2\",\"type\":\"Tablet\",\"manufacturer\":"
                               "\"Maker %3\",\"source\":\"synthetic\",\"licence\":\"test\"}\n")
                    .arg(name, composition)
                    .arg(i % 31);
    }
    return text;
}

double processCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

struct Catalogue {
    QTemporaryDir dir;
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    std::unique_ptr<DrugDatabaseService> service;
    QString text;
    Catalogue()
    {
        service = std::make_unique<DrugDatabaseService>(
            DrugDatabaseService::Dependencies{[this] { return dir.path(); }, [this] { return factory; }});
        text = lines(100000);
    }
};

// Made on first use and closed before main returns: a database left to the statics' teardown
// would close after the page cipher's own state is gone.
std::unique_ptr<Catalogue>& catalogueSlot()
{
    static std::unique_ptr<Catalogue> c;
    return c;
}

Catalogue& catalogue()
{
    if (!catalogueSlot())
        catalogueSlot() = std::make_unique<Catalogue>();
    return *catalogueSlot();
}

void BM_Import100k(benchmark::State& state)
{
    Catalogue& c = catalogue();
    double oursMs = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const DrugCatalogueImportReport report = c.service->importCatalogue(c.text);
        oursMs = double(t.nsecsElapsed()) / 1e6;
        if (!report.ok() || report.imported != 100000)
            state.SkipWithError("import failed");
    }
    state.counters["ours_ms"] = oursMs;
    // The reference, in the same run.
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    const QString source = qEnvironmentVariable("HALVYRA_SOURCE_DIR", QCoreApplication::applicationDirPath() + QStringLiteral("/../.."));
    const QString script = source + QStringLiteral("/bench/drug_catalogue_import_reference.py");
    if (python.isEmpty() || !QFile::exists(script))
        return;
    const QString file = c.dir.filePath(QStringLiteral("lines.jsonl"));
    QFile out(file);
    out.open(QIODevice::WriteOnly);
    out.write(c.text.toUtf8());
    out.close();
    QProcess p;
    p.start(python, {script, c.dir.filePath(QStringLiteral("reference.db")), file});
    p.waitForFinished(-1);
    const QString output = QString::fromUtf8(p.readAllStandardOutput());
    const qsizetype at = output.indexOf(QStringLiteral("python_import_ms "));
    if (at >= 0) {
        const double referenceMs = output.mid(at + 17).section(u' ', 0, 0).toDouble();
        state.counters["python_ms"] = referenceMs;
        state.counters["ratio"] = referenceMs > 0 ? oursMs / referenceMs : 0;
    }
    std::printf("%s", output.toUtf8().constData());
}
BENCHMARK(BM_Import100k)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Search1000(benchmark::State& state)
{
    Catalogue& c = catalogue();
    if (c.service->catalogueCount() == 0)
        c.service->importCatalogue(c.text);
    Database& db = *c.service->db();
    std::vector<QString> queries;
    // What a doctor types: the first 3 to 6 letters of a name, a name and its strength, or a
    // molecule of the composition.
    for (int i = 0; i < 1000; ++i) {
        const QString name = nameOf(i * 7919 % 100000);
        switch (i % 4) {
        case 0: queries.push_back(name.left(3)); break;
        case 1: queries.push_back(name.left(6)); break;
        case 2: queries.push_back(name); break;
        default: queries.push_back(QStringLiteral("molecule%1").arg(i % 997)); break;
        }
    }
    std::vector<double> ours;
    std::vector<double> bare;
    // The CPU time of the whole process over each query (the caller waits while the database
    // worker runs it): what a query costs, apart from the time a loaded machine keeps the two
    // threads waiting for a core.
    std::vector<double> oursCpu;
    std::vector<double> bareCpu;
    for (auto _ : state) {
        ours.clear();
        bare.clear();
        oursCpu.clear();
        bareCpu.clear();
        for (size_t i = 0; i < queries.size(); ++i) {
            const QString& q = queries[i];
            const QString expression = DrugCatalogueImport::matchExpression(q);
            const auto timeOurs = [&] {
                const double cpu = processCpuMs();
                QElapsedTimer t;
                t.start();
                benchmark::DoNotOptimize(c.service->searchDrugs(q));
                ours.push_back(double(t.nsecsElapsed()) / 1e6);
                oursCpu.push_back(processCpuMs() - cpu);
            };
            const auto timeBare = [&] {
                const double cpu = processCpuMs();
                QElapsedTimer t;
                t.start();
                benchmark::DoNotOptimize(db.query(QStringLiteral("SELECT d.id, d.name, d.composition, d.type, d.manufacturer "
                                                                 "FROM drugs_fts f JOIN drugs d ON d.id = f.rowid WHERE "
                                                                 "drugs_fts MATCH ? ORDER BY bm25(drugs_fts) LIMIT ?"),
                                                  {expression, qint64(50)}));
                bare.push_back(double(t.nsecsElapsed()) / 1e6);
                bareCpu.push_back(processCpuMs() - cpu);
            };
            // Whichever runs second finds the pages the first one read: take turns going first.
            if (i % 2 == 0) {
                timeOurs();
                timeBare();
            } else {
                timeBare();
                timeOurs();
            }
        }
    }
    state.counters["ours_median_ms"] = percentile(ours, 0.5);
    state.counters["ours_p95_ms"] = percentile(ours, 0.95);
    state.counters["bare_median_ms"] = percentile(bare, 0.5);
    state.counters["bare_p95_ms"] = percentile(bare, 0.95);
    state.counters["ours_cpu_p95_ms"] = percentile(oursCpu, 0.95);
    state.counters["bare_cpu_p95_ms"] = percentile(bareCpu, 0.95);
    state.counters["p95_ratio"] = percentile(ours, 0.95) / std::max(1e-9, percentile(bare, 0.95));
    // The molecule queries (every fourth) share the trigrams of "Molecule" with most of the
    // catalogue: their p95 apart from that of the name queries.
    std::vector<double> oursNames, bareNames, oursMolecules, bareMolecules;
    for (size_t i = 0; i < ours.size(); ++i) {
        const bool molecule = (i % queries.size()) % 4 == 3;
        (molecule ? oursMolecules : oursNames).push_back(ours[i]);
        (molecule ? bareMolecules : bareNames).push_back(bare[i]);
    }
    state.counters["ours_p95_name_ms"] = percentile(oursNames, 0.95);
    state.counters["bare_p95_name_ms"] = percentile(bareNames, 0.95);
    state.counters["ours_p95_molecule_ms"] = percentile(oursMolecules, 0.95);
    state.counters["bare_p95_molecule_ms"] = percentile(bareMolecules, 0.95);
}
BENCHMARK(BM_Search1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    catalogueSlot().reset();
    return 0;
}
