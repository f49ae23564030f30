// The earlier system's bundle tables read the way the import reads them: a patients.csv of
// HALVYRA_BUNDLE_TABLE_MIB MiB (default 512, the table cap) is written to a temporary folder,
// then counted (the bundle check), checked and visited row by row (the import's two passes,
// with a visitor that keeps nothing), each with the peak resident memory it reached above what
// the process held before it. With HALVYRA_BUNDLE_TABLE_WHOLE=1 a whole reading (readCsv, which
// keeps every row) of a table of a sixteenth of the size is measured beside it, as the figure
// the streamed reading replaces. Run by hand.
#include "bench_memory.h"
#include "services/legacy_import/vaskeron_bundle_csv.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {
void writeTable(const QString& path, qint64 bytes)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        std::abort();
    out.write("id,patient_number,patient_name,mobile_number,address,remarks\n");
    QByteArray block;
    qint64 row = 0;
    while (out.size() < bytes) {
        block.clear();
        for (int i = 0; i < 1000; ++i, ++row)
            block += QByteArray::number(row) + ",P-" + QByteArray::number(row) + ",\"Lakshmi Raghavan " + QByteArray::number(row)
                     + "\"," + QByteArray::number(9845000000LL + row) + ",\"12 MG Road, Bengaluru\n560001\",\"" + QByteArray(60, 'r')
                     + "\"\n";
        out.write(block);
    }
}

void measure(const char* what, const QString& file, const std::function<qint64()>& body)
{
    const long before = bench_memory::statusKb("VmRSS:");
    bench_memory::resetPeak();
    QElapsedTimer timer;
    timer.start();
    const qint64 rows = body();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const long peak = bench_memory::statusKb("VmHWM:");
    const double mib = double(QFileInfo(file).size()) / (1 << 20);
    std::printf("%-28s %8.1f MiB table  %9lld rows  %7.2f s  %7.1f MiB/s  peak +%ld MiB\n", what, mib,
                static_cast<long long>(rows), seconds, mib / seconds, (peak - before) / 1024);
}
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bool ok = false;
    qint64 mib = qEnvironmentVariable("HALVYRA_BUNDLE_TABLE_MIB").toLongLong(&ok);
    if (!ok || mib <= 0)
        mib = 512;
    mib = std::min<qint64>(mib, VaskeronBundleCsv::kMaxTableBytes >> 20);
    QTemporaryDir dir;
    const QString table = dir.filePath(QStringLiteral("patients.csv"));
    writeTable(table, (mib << 20) - (1 << 20));
    const VaskeronBundleCsv reader;
    measure("count (bundle check)", table, [&] { return VaskeronBundleCsv::countDataRows(table); });
    measure("rows, one at a time", table, [&] {
        qint64 chars = 0;
        const qint64 n = reader.forEachRow(table, [&](const VaskeronNamedRow& row, qint64) {
            chars += row.value(QStringLiteral("patient_name")).size();
        });
        return chars > 0 ? n : -1;
    });
    if (qEnvironmentVariable("HALVYRA_BUNDLE_TABLE_WHOLE") == QLatin1String("1")) {
        const QString small = dir.filePath(QStringLiteral("small/patients.csv"));
        QDir().mkpath(dir.filePath(QStringLiteral("small")));
        writeTable(small, std::max<qint64>(mib << 16, 1 << 20));
        measure("whole (readCsv)", small, [&] { return qint64(reader.readCsv(small).size()); });
    }
    return 0;
}
