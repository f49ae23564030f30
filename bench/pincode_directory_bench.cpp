// The shipped all-India PIN list on a new encrypted clinic file (opened through LocalDbService):
// the one load (read, parse, copy into pincode_directory in one transaction) with its row
// count, and a lookup once loaded, median and p95.

#include "bench_device.h"

#include "services/pincode_directory.h"
#include "storage/database.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;

// Fractional milliseconds, so that lookups far shorter than 1 ms don't round down to zero.
double ms(Steady::time_point since) { return std::chrono::duration<double, std::milli>(Steady::now() - since).count(); }

}  // namespace

// Times the parse alone, then the load into the database, then single lookups against the loaded
// table.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bench_device::Device device;
    auto service = device.service();
    service->init();

    auto start = Steady::now();
    // This figure includes reading the list and decoding it from UTF-8, not just the parse.
    const auto parsed = PincodeDirectory::parseDirectoryCsv(QString::fromUtf8(PincodeDirectory::readShippedList()));
    const double parseMs = ms(start);

    int reads = 0;
    // The lambda holds reads by reference, so reads is declared before the directory and outlives
    // it.
    PincodeDirectory directory(service.get(), [&reads] {
        ++reads;
        return PincodeDirectory::readShippedList();
    });
    start = Steady::now();
    directory.ensureLoaded().wait();
    const double loadMs = ms(start);
    const qint64 rows = service->database()->queryValue(QStringLiteral("SELECT COUNT(*) FROM pincode_directory")).toInteger();
    // Untimed second call: the read count printed below shows whether it fetched the list again.
    directory.ensureLoaded().wait();
    std::printf("shipped list: %lld PINs parsed in %.1f ms\n", static_cast<long long>(parsed.size()), parseMs);
    std::printf("load into the clinic file: %.1f ms, %lld rows, list read %d time(s) over two loads\n", loadMs,
                static_cast<long long>(rows), reads);

    const char* const pins[] = {"110001", "411001", "560001", "600001", "700001", "400001", "500001", "380001", "302001", "682001"};
    std::vector<double> each;
    // 100 rounds of 10 PINs give 1,000 samples, with the PINs interleaved rather than repeated
    // back to back.
    for (int round = 0; round < 100; ++round)
        for (const char* pin : pins) {
            const auto t = Steady::now();
            const auto place = directory.lookup(QString::fromLatin1(pin));
            each.push_back(ms(t));
            // Printed after the sample is taken, so console output stays out of the timings.
            if (round == 0)
                std::printf("  %s -> %s\n", pin, place ? qPrintable(place->locality + QStringLiteral(", ") + place->district) : "(none)");
        }
    std::sort(each.begin(), each.end());
    // With 1,000 sorted samples these are indexes 500 and 950.
    std::printf("lookup: median %.3f ms, p95 %.3f ms (%zu lookups)\n", each[each.size() / 2], each[size_t(double(each.size()) * 0.95)],
                each.size());
    service->database()->close();
    return 0;
}
