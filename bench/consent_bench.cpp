// The signed consent form and the consent ledger, each beside the baseline it must stay close to,
// in one run on an encrypted clinic file opened through LocalDbService with the program's record
// services and consent PDF filing:
//  - a signed first-visit form's save (`PatientConsentFormScreen::finish` to its end: the PDF, its
//    filing intent, the sealed write and read-back, the "consent_form" document and three ledger
//    entries), beside the same PDF's build plus one bare sealed write of its bytes, alternating;
//  - the floor of that save: the same PDF build and bare sealed write with, in the save's order,
//    the durable commits its stages force (the pending record with the bound intent; the form's
//    document; the three entries with the record's removal) as bare commits of the same rows,
//    copied under new keys with their sync bookkeeping, on the same encrypted clinic file with
//    its journal and synchronous settings; alternating with the two above (HALVYRA_BENCH_FLOOR=0
//    leaves it out, so that the save and its reference run as in a build without it);
//  - `ConsentStore::readEventsFor` of a patient with 1,000 entries, beside Python's json.loads of
//    the same 1,000 stored texts, in alternating rounds (7, or HALVYRA_BENCH_ROUNDS).
// Medians in milliseconds, and their ratios. A plain program (run it with QT_QPA_PLATFORM=offscreen).

#include "bench_ab.h"
#include "bench_device.h"
#include "bench_media_clinic.h"

#include "app/clinical_document_services.h"
#include "app/clinical_media_filing_services.h"
#include "app/front_desk_services.h"
#include "app/local_db_composition.h"
#include "screens/consent/consent_form_pdf.h"
#include "screens/consent/patient_consent_form_screen.h"
#include "services/consent/consent_pending_signed_forms.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/consent/consent_store.h"
#include "services/media/consent_pdf_filing.h"
#include "services/media/clinical_media_store.h"
#include "services/registry/external_url_launcher.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"
#include "storage/sql_column_info.h"
#include "storage/sql_result.h"
#include "storage/sql_row.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;

double msSince(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const QList<ConsentPurpose> kFirstVisit = {ConsentPurpose::treatment, ConsentPurpose::recordKeeping,
                                           ConsentPurpose::messaging};

CapturedSignature scriptedStroke()
{
    using S = CapturedSignature::Stroke;
    S stroke;
    for (int i = 0; i <= 40; ++i)
        stroke.append(QPointF(0.05 + i * 0.0225, 0.5 + 0.3 * ((i % 8) < 4 ? 1 : -1) * ((i % 4) / 4.0)));
    return CapturedSignature({stroke});
}

const char* kPython = R"PY(
import json, sys, time
texts = open(sys.argv[1], encoding="utf-8").read().splitlines()
r = []
for _ in range(31):
    t = time.perf_counter()
    out = [json.loads(x) for x in texts]
    r.append((time.perf_counter() - t) * 1e3)
r.sort()
print("%.4f %d" % (r[15], len(out)))
)PY";

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    bench_device::Device device;
    auto service = device.service();
    bench_media_clinic::open(*service);
    class NoUrls final : public ExternalUrlLauncher {
    public:
        bool openExternal(const QUrl&) override { return true; }
    };
    ClinicalMediaFilingServices::DatabaseWork filingWork;
    const ClinicalMediaFilingServices::ConsentFiling filing = ClinicalMediaFilingServices::install(*service, filingWork);
    const auto frontDesk = LocalDbComposition::installRecordServices(*service, std::make_shared<NoUrls>());
    const ClinicalDocumentScreensEnvironment documents =
        ClinicalDocumentServices::forLocalDb(*service, ClinicUserStore::shared(), filing.intents);
    service->waitForSyncStateBootstrap();
    const QString patient = QStringLiteral("P1");
    const CapturedSignature signature = scriptedStroke();
    const PrivacyNotice notice = documents.consent->notice();

    // --- the signed form's save beside its PDF build and one bare sealed write
    // Each timed save's boundaries, in milliseconds from `finish`, in the order reached.
    std::vector<std::vector<std::pair<QString, double>>> boundaries;
    std::mutex boundariesMutex;
    // What the first save wrote, for the floor: its two device-setting rows as the first commit
    // left them, its form id and its entries' ids.
    QList<std::pair<QString, QString>> firstCommitRows;
    QString savedFormId;
    QStringList savedEventIds;
    std::function<void(const QString&)> alsoAtStep;
    auto save = [&]() -> double {
        auto* form = new PatientConsentFormScreen(patient, QStringLiteral("Asha Rao"), kFirstVisit, QString(), [] { return true; },
                                                  documents.consentForms, documents.consent);
        {
            QEventLoop loop;
            QObject::connect(form, &PatientConsentFormScreen::noticeLoaded, &loop, &QEventLoop::quit);
            if (form->noticeLoads() == 0)
                loop.exec();
        }
        form->setSignature(signature);
        QEventLoop loop;
        QObject::connect(form, &PatientConsentFormScreen::attemptEnded, &loop, &QEventLoop::quit);
        std::vector<std::pair<QString, double>> marks;
        const auto t0 = Steady::now();
        PatientConsentFormScreen::setStepHook([&](const QString& step) {
            {
                std::lock_guard lock(boundariesMutex);
                marks.emplace_back(step, msSince(t0));
            }
            if (alsoAtStep)
                alsoAtStep(step);
        });
        form->finish();
        loop.exec();
        const double ms = msSince(t0);
        PatientConsentFormScreen::setStepHook(nullptr);
        {
            std::lock_guard lock(boundariesMutex);
            boundaries.push_back(std::move(marks));
        }
        if (!form->capture() || !form->capture()->documentFiled || form->capture()->savedLedgerIds.size() != 3) {
            std::fprintf(stderr, "the save did not complete\n");
            std::exit(1);
        }
        savedFormId = form->capture()->formId;
        savedEventIds.clear();
        for (const ConsentEvent& event : form->capture()->events)
            savedEventIds.append(event.id);
        delete form;
        return ms;
    };
    int bare = 0;
    auto reference = [&]() -> double {
        const QString date = QLocale(QLocale::English, QLocale::UnitedStates).toString(QDate::currentDate(), QStringLiteral("dd MMM yyyy"));
        const QString relative = service->storagePaths().generateRelativePath(
            QStringLiteral("BARE-%1.pdf").arg(++bare), patient, QStringLiteral("documents"));
        const QString absolute = service->storagePaths().resolveToAbsolutePath(relative);
        const auto t0 = Steady::now();
        QByteArray pdf = ConsentFormPdf::buildConsentFormPdf(
            QString(), ConsentFormIdentity{QStringLiteral("This clinic"), QStringLiteral("Asha Rao"), patient, date}, notice,
            kFirstVisit, signature);
        ClinicalMediaStore::writeFile(absolute, relative, pdf);
        const double ms = msSince(t0);
        pdf.fill('\0');
        return ms;
    };
    // Both warm up once (fonts, statements); the first save's rows are kept for the floor.
    alsoAtStep = [&](const QString& step) {
        if (step != QLatin1String("intent_begun"))
            return;
        for (const SqlRow& row : service->database()->query(
                 QStringLiteral("SELECT key, value FROM device_settings WHERE substr(key, 1, length(?1)) = ?1 OR "
                                "substr(key, 1, length(?2)) = ?2 ORDER BY key"),
                 {ConsentPendingSignedForms::kKeyPrefix, ConsentPdfFiling::kKeyPrefix}))
            firstCommitRows.append({row.at(0).toText(), row.at(1).toText()});
    };
    (void)save();
    alsoAtStep = nullptr;
    (void)reference();
    if (firstCommitRows.size() != 2 || savedEventIds.size() != 3) {
        std::fprintf(stderr, "the first save's rows were not found\n");
        return 1;
    }

    // The floor's bare commits: each row the save's commits write, copied under a new key by
    // one plain statement (INSERT ... SELECT of every column), in one transaction per commit.
    Database& db = *service->database();
    auto columnsOf = [&](const QString& table) {
        QStringList names;
        for (const SqlColumnInfo& column : db.tableInfo(table))
            names.append(column.name);
        return names;
    };
    // "INSERT INTO t (all) SELECT all FROM t WHERE <where>", with the named columns replaced.
    auto copyStatement = [&](const QString& table, const QMap<QString, QString>& replaced, const QString& where) {
        const QStringList names = columnsOf(table);
        QStringList selected;
        for (const QString& name : names)
            selected.append(replaced.value(name, name));
        return QStringLiteral("INSERT INTO %1 (%2) SELECT %3 FROM %1 WHERE %4")
            .arg(table, names.join(QStringLiteral(", ")), selected.join(QStringLiteral(", ")), where);
    };
    // Per table, the statement copying one row (?1 its rowid, found before the rounds) under the
    // copy's id ?2, event ids taking the suffix ?3 (every statement names all three, as they are
    // bound alike).
    struct Copy {
        QString table;
        QString where;  // of the row's look-up by the document's id
        QString sql;
    };
    const QList<Copy> copies = {
        {QStringLiteral("local_documents"), QStringLiteral("id = ?1"),
         copyStatement(QStringLiteral("local_documents"), {{QStringLiteral("id"), QStringLiteral("?2")}},
                       QStringLiteral("rowid = ?1 AND ?3 IS NOT NULL"))},
        {QStringLiteral("sync_entity_state"), QStringLiteral("entity_type = 'document' AND entity_id = ?1"),
         copyStatement(QStringLiteral("sync_entity_state"),
                       {{QStringLiteral("entity_id"), QStringLiteral("?2")},
                        {QStringLiteral("last_event_id"), QStringLiteral("last_event_id || ?3")}},
                       QStringLiteral("rowid = ?1"))},
        {QStringLiteral("sync_local_events"), QStringLiteral("entity_type = 'document' AND entity_id = ?1"),
         copyStatement(QStringLiteral("sync_local_events"),
                       {{QStringLiteral("event_id"), QStringLiteral("event_id || ?3")}, {QStringLiteral("entity_id"), QStringLiteral("?2")}},
                       QStringLiteral("rowid = ?1"))},
        {QStringLiteral("drive_outbox"), QStringLiteral("entity_type = 'document' AND entity_id = ?1"),
         copyStatement(QStringLiteral("drive_outbox"),
                       {{QStringLiteral("id"), QStringLiteral("id || ?3")}, {QStringLiteral("entity_id"), QStringLiteral("?2")}},
                       QStringLiteral("rowid = ?1"))},
    };
    // Each document's source rows, one per table above.
    auto rowsOf = [&](const QString& documentId) {
        QList<qint64> rowids;
        for (const Copy& copy : copies) {
            const QList<SqlRow> rows =
                db.query(QStringLiteral("SELECT rowid FROM %1 WHERE %2").arg(copy.table, copy.where), {documentId});
            if (rows.size() != 1) {
                std::fprintf(stderr, "%s has %lld rows of the first save's document\n", copy.table.toUtf8().constData(),
                             (long long)rows.size());
                std::exit(1);
            }
            rowids.append(rows.first().at(0).toInteger());
        }
        return rowids;
    };
    const QList<qint64> formRows = rowsOf(savedFormId);
    QList<QList<qint64>> eventRows;
    for (const QString& id : savedEventIds)
        eventRows.append(rowsOf(id));
    auto copyDocument = [&](Database& tx, const QList<qint64>& rowids, const QString& copyId, const QString& tag,
                            const std::function<void(Database&, const QString&, const QList<SqlValue>&)>& run) {
        for (qsizetype i = 0; i < copies.size(); ++i)
            run(tx, copies.at(i).sql, {SqlValue(rowids.at(i)), copyId, tag});
    };
    // The device's clock and sequence rows, which every sync event moves on.
    const QStringList bookkeeping = {
        QStringLiteral("UPDATE sync_clock SET logical = logical + 1"),
        QStringLiteral("UPDATE sync_local_sequences SET next_sequence = next_sequence + 1"),
        QStringLiteral("UPDATE sync_logical_clock SET observed_logical_counter = observed_logical_counter + 1"),
    };
    int floors = 0;
    int floorRows = 0;
    std::vector<std::vector<double>> floorSteps(5);
    auto floor = [&]() -> double {
        const QString tag = QStringLiteral("-floor-%1").arg(++floors);
        const QString date = QLocale(QLocale::English, QLocale::UnitedStates).toString(QDate::currentDate(), QStringLiteral("dd MMM yyyy"));
        const QString relative = service->storagePaths().generateRelativePath(
            QStringLiteral("FLOOR-%1.pdf").arg(floors), patient, QStringLiteral("documents"));
        const QString absolute = service->storagePaths().resolveToAbsolutePath(relative);
        floorRows = 0;
        const std::function<void(Database&, const QString&, const QList<SqlValue>&)> run =
            [&](Database& tx, const QString& sql, const QList<SqlValue>& args) {
                floorRows += int(tx.execute(sql, args).changes);
            };
        const auto t0 = Steady::now();
        auto lap = [&, last = t0](int i) mutable {
            floorSteps[i].push_back(msSince(last));
            last = Steady::now();
        };
        QByteArray pdf = ConsentFormPdf::buildConsentFormPdf(
            QString(), ConsentFormIdentity{QStringLiteral("This clinic"), QStringLiteral("Asha Rao"), patient, date}, notice,
            kFirstVisit, signature);
        lap(0);
        // The pending record with the intent bound to the bytes: before the file.
        db.transaction([&](Database& tx) {
            for (const auto& [key, value] : firstCommitRows)
                run(tx, QStringLiteral("INSERT INTO device_settings (key, value) VALUES (?1, ?2)"), {key + tag, value});
        });
        lap(1);
        ClinicalMediaStore::writeFile(absolute, relative, pdf);
        lap(2);
        // The form's document, with its intent removed.
        db.transaction([&](Database& tx) {
            copyDocument(tx, formRows, savedFormId + tag, tag, run);
            for (const QString& sql : bookkeeping)
                run(tx, sql, {});
            run(tx, QStringLiteral("DELETE FROM device_settings WHERE key = ?1"), {firstCommitRows.at(1).first + tag});
        });
        lap(3);
        // The three entries, with the pending record removed.
        db.transaction([&](Database& tx) {
            for (qsizetype i = 0; i < savedEventIds.size(); ++i)
                copyDocument(tx, eventRows.at(i), savedEventIds.at(i) + tag, tag, run);
            for (const QString& sql : bookkeeping)
                run(tx, sql, {});
            run(tx, QStringLiteral("DELETE FROM device_settings WHERE key = ?1"), {firstCommitRows.at(0).first + tag});
        });
        lap(4);
        const double ms = msSince(t0);
        pdf.fill('\0');
        return ms;
    };
    (void)floor();
    for (auto& steps : floorSteps)
        steps.clear();
    std::printf("the floor's commits wrote %d rows (the save's: 2, 4 + 3 + 1 and 12 + 3 + 1)\n", floorRows);
    if (floorRows != 26)
        return 1;

    boundaries.clear();
    std::vector<double> saves;
    std::vector<double> references;
    std::vector<double> floorsMs;
    const bool withFloor = qEnvironmentVariable("HALVYRA_BENCH_FLOOR") != QLatin1String("0");
    for (int i = 0; i < 15; ++i) {
        saves.push_back(save());
        references.push_back(reference());
        if (withFloor)
            floorsMs.push_back(floor());
    }
    const double saveMs = median(saves);
    const double referenceMs = median(references);
    const double floorMs = withFloor ? median(floorsMs) : 0;
    std::printf("signed first-visit form save (PDF, intent, seal, file, 3 entries) median %8.2f ms\n", saveMs);
    std::printf("its PDF build + one bare sealed write of the bytes               median %8.2f ms\n", referenceMs);
    if (withFloor) {
        std::printf("floor: that build and write + the 3 forced commits as bare SQL  median %8.2f ms\n", floorMs);
        std::printf("ratio save / (build + bare write): %.2f (goal <= 2); floor / (build + bare write): %.2f; "
                    "save / floor: %.2f; load %s\n",
                    saveMs / referenceMs, floorMs / referenceMs, saveMs / floorMs, bench_ab::loadAverage().constData());
        std::printf("the floor's steps, median ms: PDF %.2f, record and bound intent %.2f, sealed write %.2f, the "
                    "form's document %.2f, the three entries %.2f\n",
                    median(floorSteps[0]), median(floorSteps[1]), median(floorSteps[2]), median(floorSteps[3]),
                    median(floorSteps[4]));
    } else {
        std::printf("ratio save / (build + bare write): %.2f (goal <= 2); load %s\n", saveMs / referenceMs,
                    bench_ab::loadAverage().constData());
    }
    {
        // Where the saves' time goes: the median time from `finish` to each boundary of the save
        // and from the boundary before.
        const std::vector<std::pair<QString, double>>& first = boundaries.front();
        std::printf("the timed saves' boundaries, median ms from finish (and from the boundary before):\n");
        for (std::size_t b = 0; b < first.size(); ++b) {
            std::vector<double> at;
            std::vector<double> step;
            for (const auto& marks : boundaries)
                if (b < marks.size() && marks[b].first == first[b].first) {
                    at.push_back(marks[b].second);
                    step.push_back(marks[b].second - (b ? marks[b - 1].second : 0));
                }
            std::printf("  %-16s %7.2f  (+%.2f)\n", first[b].first.toUtf8().constData(), median(at), median(step));
        }
        // One device-setting commit alone, the unit most of the save's steps are made of.
        std::vector<double> commits;
        for (int i = 0; i < 15; ++i) {
            const auto c0 = Steady::now();
            service->saveSetting(QStringLiteral("bench_commit_probe"), QString::number(i));
            commits.push_back(msSince(c0));
        }
        service->removeSetting(QStringLiteral("bench_commit_probe"));
        std::printf("one device-setting commit alone: median %.2f ms\n", median(commits));
    }

    // --- the ledger read of 1,000 entries beside json.loads of the same texts
    const QString reader = QStringLiteral("P2");
    {
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(reader));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Ravi Kumar")));
        service->patients().upsertPatient(fields);
    }
    const ConsentStore& store = *documents.consent;
    const Instant start = Instant::fromUtc(2027, 1, 1, 4, 0, 0);
    const ConsentPurpose purposes[] = {ConsentPurpose::treatment, ConsentPurpose::recordKeeping, ConsentPurpose::photography,
                                       ConsentPurpose::procedure};
    for (int i = 0; i < 1000; ++i) {
        const ConsentPurpose purpose = purposes[i % 4];
        const ConsentEvent event = store.prepare(purpose, i % 7 != 3, i % 2 ? ConsentMethod::verbal : ConsentMethod::signedOnDevice,
                                                 notice.version, purpose == ConsentPurpose::procedure ? QStringLiteral("Root canal, tooth 36") : QString(),
                                                 reader, start.plusSeconds(i * 60));
        if (!store.write(event, [] { return true; }).isDurablyStored()) {
            std::fprintf(stderr, "entry %d was not stored\n", i);
            return 1;
        }
    }
    if (store.readEventsFor(reader).events.size() != 1000) {
        std::fprintf(stderr, "the read gave %lld entries\n", (long long)store.readEventsFor(reader).events.size());
        return 1;
    }
    QFile texts(device.dir.path() + QStringLiteral("/consent_texts.jsonl"));
    texts.open(QIODevice::WriteOnly);
    qsizetype bytes = 0;
    for (const SqlRow& row : service->database()->query(
             QStringLiteral("SELECT file_content FROM local_documents WHERE doc_type = 'consent' AND patient_id = ?1"), {reader})) {
        const QByteArray text = row.at(0).toText().toUtf8();
        bytes += text.size();
        texts.write(text + '\n');
    }
    texts.close();
    // Rounds alternating with the Python reference (order flipped each round), so that a change of
    // load on the shared machine falls on both: each side's figure in a round is the median of 31
    // reads.
    auto oursRound = [&]() -> double {
        std::vector<double> reads;
        for (int i = 0; i < 31; ++i) {
            const auto t0 = Steady::now();
            const ConsentLedgerReadResult read = store.readEventsFor(reader);
            reads.push_back(msSince(t0));
            if (read.events.size() != 1000)
                std::exit(1);
        }
        return median(reads);
    };
    QString pythonCount;
    auto pythonRound = [&]() -> double {
        QProcess python;
        python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(kPython), texts.fileName()});
        python.waitForFinished(-1);
        const QStringList answer = QString::fromUtf8(python.readAllStandardOutput()).trimmed().split(u' ');
        pythonCount = answer.value(1);
        return answer.value(0).toDouble();
    };
    bench_ab::Rounds rounds;
    for (int r = 0; r < bench_ab::rounds(7); ++r) {
        if (r % 2 == 0) {
            rounds.ours.push_back(oursRound());
            rounds.reference.push_back(pythonRound());
        } else {
            rounds.reference.push_back(pythonRound());
            rounds.ours.push_back(oursRound());
        }
    }
    std::printf("1,000 entries, %lld bytes of JSON (%s texts read by Python)\n", (long long)bytes,
                pythonCount.toUtf8().constData());
    bench_ab::print("ConsentStore::readEventsFor on the encrypted file", "python3 json.loads of the same texts", rounds,
                    "at most 1.5x");
    QThreadPool::globalInstance()->waitForDone();
    service->database()->close();
    return 0;
}
