// Reading a patient CSV at the import limits: a 25 MiB file of 100,000 rows, decoded,
// parsed and normalised, beside a plain line split of the same bytes in the same run.
// Reports rows per second and the peak resident memory of each pass (the peak is
// reset before each benchmark, so it shows what the pass itself needed).
#include "services/csv_import/csv_import_limits.h"
#include "services/csv_import/csv_text_decoder.h"
#include "services/csv_import/file_csv_byte_source.h"
#include "services/csv_import/patient_csv_normalizer.h"
#include "services/csv_import/streaming_csv_parser.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <string>

namespace {

// Writes one synthetic CSV to the temp directory, then times two ways of reading it and compares
// their speed. benchFile() builds the file on first use and hands the same path and size to every
// later caller. Each benchmark takes a MemoryWindow after its setup, runs its passes, then reports
// rates and memory into its state. The rates also go into two globals, which main() reads after
// the run for the closing ratio. The header text, benchMappings() and benchDialect() describe the
// same nine columns and must change together.
constexpr int kRows = 100'000;

struct BenchFile {
    QString path;
    std::int64_t bytes = 0;
};

// A realistic clinic export: quoted addresses with commas, a quoted notes column
// (every 100th one spans two lines), padded so that the file ends just under 25 MiB.
const BenchFile& benchFile()
{
    // The static initialiser runs once, so the rows are generated on the first call only. main()
    // makes that call before the benchmarks, which keeps generation out of their times and memory
    // windows.
    static const BenchFile file = [] {
        BenchFile f;
        f.path = QDir::temp().filePath(QStringLiteral("halvyra_csv_import_bench.csv"));
        const QByteArray header = "Patient Name,Mobile No.,DOB,Gender,Email,Address,City,Pincode,Notes\r\n";
        // Byte budget per row, rounded down, with 4096 bytes held back. At 25 MiB and a 69-byte
        // header: (26,214,400 - 4,096 - 69) / 100,000 = 262, which gives a file of 26,200,069
        // bytes.
        const std::int64_t rowBytes = (CsvImportLimits::maxSourceBytes - 4096 - header.size()) / kRows;
        QFile out(f.path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        out.write(header);
        static const char* genders[] = {"F", "male", "Female", "M", "other"};
        QByteArray row;
        for (int i = 0; i < kRows; ++i) {
            // Each value keeps a legal shape for any i: the day stays within 1 to 28, so it exists
            // in every month, and starting from 10,000,000 keeps the mobile number at ten digits
            // and different in each row.
            row = "Patient " + QByteArray::number(i) + " Sharma,98" + QByteArray::number(10'000'000 + i) + ',' +
                  QByteArray::number(1 + i % 28).rightJustified(2, '0') + '/' +
                  QByteArray::number(1 + i % 12).rightJustified(2, '0') + '/' + QByteArray::number(1940 + i % 80) +
                  ',' + genders[i % 5] + ",patient" + QByteArray::number(i) + "@example.in,\"" +
                  QByteArray::number(i % 500) + " MG Road, Ward " + QByteArray::number(i % 40) + "\",Pune,4110" +
                  QByteArray::number(10 + i % 90) + ",\"" + (i % 100 == 0 ? "Follow-up\nreview" : "Routine check");
            // The 3 leaves room for the closing quote, CR and LF. Row 0 has 110 bytes at this
            // point, so it gets 262 - 110 - 3 = 149 bytes of filler. A row already over the budget
            // gives a negative pad and no filler.
            const qsizetype pad = rowBytes - row.size() - 3;
            for (qsizetype k = 0; k < pad; ++k)
                row += "abcdefgh "[k % 9];
            row += "\"\r\n";
            out.write(row);
        }
        out.close();
        // The size is read after close(), when buffered rows have reached the file.
        f.bytes = QFileInfo(f.path).size();
        if (f.bytes > CsvImportLimits::maxSourceBytes)
            std::abort();
        return f;
    }();
    return file;
}

// Peak and current resident set from /proc (kB); the peak is reset by writing 5 to
// clear_refs (Linux), so each benchmark reports its own peak.
std::int64_t procStatusKb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        // rfind with position 0 is a starts-with test. stoll then skips the blanks before the
        // number and stops at the unit. A key that isn't found yields -1.
        if (line.rfind(prefix, 0) == 0)
            return std::stoll(line.substr(prefix.size()));
    }
    return -1;
}

struct MemoryWindow {
    std::int64_t startKb = 0;
    bool resetWorked = false;
    MemoryWindow()
    {
        // Heap left over from earlier work is given back first, so that it does not raise the
        // starting figure.
        malloc_trim(0);
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.close();
        // The stream buffers the write, so a failure may show only at close(); the state is
        // therefore read after it.
        resetWorked = bool(clear);
        startKb = procStatusKb("VmRSS");
    }
    void report(benchmark::State& state) const
    {
        const std::int64_t peakKb = procStatusKb("VmHWM");
        state.counters["peak_rss_MiB"] = double(peakKb) / 1024.0;
        // Without a reset the peak could belong to an earlier benchmark, so -1 marks the
        // difference as unavailable.
        state.counters["peak_over_start_MiB"] = resetWorked ? double(peakKb - startKb) / 1024.0 : -1.0;
    }
};

// Rows per second of the last run of each pass, for the ratio printed at the end.
double gLineSplitRowsPerSecond = 0;
double gPipelineRowsPerSecond = 0;

void BM_PlainLineSplit(benchmark::State& state)
{
    const BenchFile& file = benchFile();
    const MemoryWindow memory;
    std::int64_t lines = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        QFile in(file.path);
        if (!in.open(QIODevice::ReadOnly))
            std::abort();
        QByteArray chunk(FileCsvByteSource::chunkBytes, Qt::Uninitialized);
        // Holds the unfinished end of a chunk until its newline arrives. Chunks "ab\ncd" and
        // "e\nf" give the lines "ab" and "cde", with "f" carried on.
        QByteArray carry;
        // Restarted in each pass, because the totals below multiply one pass's count by the
        // iterations.
        lines = 0;
        for (;;) {
            const qint64 got = in.read(chunk.data(), chunk.size());
            if (got <= 0)
                break;
            qsizetype from = 0;
            for (;;) {
                const void* nl = memchr(chunk.constData() + from, '\n', size_t(got - from));
                if (!nl) {
                    carry.append(chunk.constData() + from, got - from);
                    break;
                }
                const qsizetype at = static_cast<const char*>(nl) - chunk.constData();
                QByteArray line = carry + QByteArray(chunk.constData() + from, at - from);
                benchmark::DoNotOptimize(line);
                carry.clear();
                // Counts physical lines, not CSV records: the header and the second line of each
                // two-line note are included, so this file gives 100,000 + 1 + 1,000 = 101,001.
                ++lines;
                from = at + 1;
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        gLineSplitRowsPerSecond = double(lines) / seconds;
    }
    state.SetItemsProcessed(state.iterations() * lines);
    state.SetBytesProcessed(state.iterations() * file.bytes);
    state.counters["lines"] = double(lines);
    memory.report(state);
}

QList<CsvColumnMapping> benchMappings()
{
    using F = PatientCsvField;
    const F fields[] = {F::patientName, F::mobileNumber, F::dateOfBirth, F::gender, F::emailAddress,
                        F::address,     F::city,         F::pincode,     F::patientNotes};
    QList<CsvColumnMapping> mappings;
    for (int i = 0; i < 9; ++i) {
        CsvColumnMapping m;
        m.destination = fields[i];
        // The position in fields is the column's index in the header written by benchFile(), so
        // the order of that array matters.
        m.sourceIndexes = {i};
        m.confirmed = true;
        mappings << m;
    }
    return mappings;
}

CsvDialect benchDialect()
{
    CsvDialect d;
    d.delimiter = CsvDelimiter::comma;
    d.headerRecordIndex = 0;
    d.firstRecordIndex = 0;
    d.columnCount = 9;
    return d;
}

// Decode + parse, and with the argument 1 also normalise every record.
void BM_DecodeParseNormalize(benchmark::State& state)
{
    const bool normalize = state.range(0) == 1;
    const BenchFile& file = benchFile();
    const auto source = std::make_shared<FileCsvByteSource>(file.path, QStringLiteral("bench.csv"), file.bytes);
    const QList<CsvColumnMapping> mappings = benchMappings();
    PatientCsvNormalizationOptions options;
    options.dateOrderConfirmed = true;
    // A fixed date keeps the normaliser's input the same whatever day the benchmark runs.
    options.referenceDateUtc = Instant::fromUtc(2026, 5, 11);
    const PatientCsvNormalizer normalizer;
    const MemoryWindow memory;
    std::int64_t records = 0;
    std::int64_t valid = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The source is shared by all iterations, but the stream and parser are built anew inside
        // the timed part, as the text is moved into the parser and consumed.
        CsvDecodedStream decoded = CsvTextDecoder().open(source, CsvCancellationToken());
        auto events = StreamingCsvParser().parse(std::move(decoded.text), benchDialect(), CsvCancellationToken());
        CsvParseEvent event;
        records = 0;
        valid = 0;
        while (events->next(event)) {
            // r points into event, which the next call to next() fills again, so the record must
            // be used within this turn of the loop.
            const auto* r = std::get_if<CsvRecordEvent>(&event);
            if (!r)
                continue;
            ++records;
            if (normalize) {
                const NormalizedPatientCandidate c = normalizer.normalizeRecord(r->record, mappings, options);
                valid += c.isValid() ? 1 : 0;
                benchmark::DoNotOptimize(c);
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Only the full pipeline feeds the closing ratio; the parse-only run leaves the global
        // alone.
        if (normalize)
            gPipelineRowsPerSecond = double(records) / seconds;
    }
    state.SetItemsProcessed(state.iterations() * records);
    state.SetBytesProcessed(state.iterations() * file.bytes);
    state.counters["rows"] = double(records);
    if (normalize)
        state.counters["valid_rows"] = double(valid);
    memory.report(state);
}

BENCHMARK(BM_PlainLineSplit)->Unit(benchmark::kMillisecond)->Iterations(5);
// Separate runs with 0 and 1 give each its own memory window, and the difference in their times
// shows what normalising adds.
BENCHMARK(BM_DecodeParseNormalize)->Arg(0)->ArgName("normalize")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecodeParseNormalize)->Arg(1)->ArgName("normalize")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const BenchFile& file = benchFile();
    std::printf("input: %lld bytes, %d rows\n", static_cast<long long>(file.bytes), kRows);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A benchmark filter can leave either rate at 0; the ratio is then skipped, which also avoids
    // dividing by zero.
    if (gLineSplitRowsPerSecond > 0 && gPipelineRowsPerSecond > 0)
        std::printf("decode+parse+normalise: %.0f rows/s; plain line split: %.0f rows/s; ratio %.1fx slower\n",
                    gPipelineRowsPerSecond, gLineSplitRowsPerSecond, gLineSplitRowsPerSecond / gPipelineRowsPerSecond);
    QFile::remove(file.path);
    return 0;
}
