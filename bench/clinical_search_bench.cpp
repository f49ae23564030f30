// Clinical search over a clinic of 100,000 patients with Indian names, localities and mobile
// numbers, in the encrypted clinic database (raw key, so that key derivation is not measured).
//
// Query latency, median and p95 per query, for 3-letter, 6-letter and two-word queries in
// trigram mode through ClinicalSearch::query (hits and total), beside a plain LIKE '%...%' scan of
// the same index table answering the same question (60 newest hits and the count) in the same
// run. Then the full projection rebuild (ClinicalSearchProjectionRebuilder after the projection
// is marked stale): its time, the process's peak resident memory above what it held before, and
// SQLite's own allocation high-water mark.

#include "services/clinical_search/clinical_search.h"
#include "services/clinical_search/clinical_search_projection_rebuilder.h"
#include "services/compression_engine.h"
#include "services/local_db_installer_registry.h"
#include "services/local_db_schema.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include "bench_memory.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kPatients = 100000;

const char* const kFirstNames[] = {
    "Aarav", "Aditi", "Aditya", "Akash", "Amit", "Ananya", "Anil", "Anita", "Anjali", "Ankit", "Arjun", "Arun", "Asha",
    "Deepa", "Deepak", "Divya", "Gaurav", "Geeta", "Harish", "Isha", "Jaya", "Karan", "Kavya", "Kiran", "Krishna",
    "Lakshmi", "Madhu", "Mahesh", "Manish", "Meena", "Meera", "Mohan", "Neha", "Nikhil", "Nisha", "Pooja", "Prakash",
    "Pranav", "Priya", "Rahul", "Rajesh", "Rakesh", "Ramesh", "Ravi", "Rekha", "Rohan", "Rohit", "Sachin", "Sanjay",
    "Sarita", "Shreya", "Sneha", "Sunil", "Sunita", "Suresh", "Swati", "Tanvi", "Uma", "Usha", "Varun", "Vijay", "Vikram",
    "Vinod", "Yash", "Zoya", "Farhan", "Imran", "Ayesha", "Sana", "Harpreet", "Gurpreet", "Manpreet", "Joseph", "Mary",
    "Thomas", "Lalitha", "Venkatesh", "Srinivas", "Padma", "Murugan", "Selvi", "Bhavna", "Chirag", "Dhruv", "Ishaan",
    "Kunal", "Mitali", "Nandini", "Omkar", "Pallavi", "Rutuja", "Siddharth", "Tejas", "Vaishnavi", "Abhishek", "Shalini"};
const char* const kSurnames[] = {
    "Sharma", "Verma", "Gupta", "Agarwal", "Singh", "Kumar", "Patel", "Shah", "Mehta", "Joshi", "Desai", "Iyer", "Iyengar",
    "Nair", "Menon", "Pillai", "Reddy", "Rao", "Naidu", "Chowdhury", "Banerjee", "Chatterjee", "Mukherjee", "Das", "Bose",
    "Sen", "Ghosh", "Kapoor", "Khanna", "Malhotra", "Chopra", "Bhatia", "Sethi", "Arora", "Mishra", "Tiwari", "Pandey",
    "Dubey", "Yadav", "Jadhav", "Patil", "Kulkarni", "Deshpande", "Gokhale", "Shetty", "Hegde", "Kamath", "Gowda",
    "Murthy", "Krishnan", "Subramanian", "Raman", "Thomas", "Fernandes", "D'Souza", "Khan", "Ansari", "Qureshi",
    "Siddiqui", "Gill", "Sandhu", "Dhillon", "Saxena", "Srivastava", "Tripathi", "Chauhan", "Rathore", "Thakur", "Negi"};
const char* const kCities[] = {"Mumbai", "Pune", "Bengaluru", "Chennai", "Hyderabad", "Kolkata", "Delhi", "Ahmedabad",
                               "Jaipur", "Lucknow", "Kochi", "Mysuru", "Nagpur", "Indore", "Bhopal", "Surat", "Vadodara",
                               "Coimbatore", "Madurai", "Chandigarh"};
const char* const kLocalities[] = {"Andheri", "Koregaon Park", "Indiranagar", "T Nagar", "Banjara Hills", "Salt Lake",
                                   "Karol Bagh", "Navrangpura", "Malviya Nagar", "Gomti Nagar", "Kakkanad", "Jayanagar",
                                   "Dharampeth", "Vijay Nagar", "Arera Colony", "Adajan", "Alkapuri", "RS Puram",
                                   "Anna Nagar", "Sector 17"};
const char* const kNotes[] = {"Diabetic, on metformin", "Hypertension under control", "Allergic to penicillin",
                              "Root canal done on 36", "Scaling every six months", "Asthma since childhood",
                              "Thyroid, on thyroxine", "Braces review", "Knee pain, physiotherapy advised",
                              "Pregnant, second trimester", ""};

const char* const kThreeLetter[] = {"sha", "ram", "kum", "pri", "eet", "ana", "nai", "984", "ava", "ush"};
const char* const kSixLetter[] = {"sharma", "ramesh", "anjali", "kapoor", "mishra", "suresh", "bhatia", "preet", "kulkar",
                                  "venkat"};
const char* const kTwoWord[] = {"priya sharma", "rahul verma", "anita reddy", "vijay patil", "meera nair", "sunil gupta",
                                "kavya iyer", "arjun singh", "neha joshi", "mohan rao"};

struct Clinic {
    QTemporaryDir dir;
    DatabaseFactory factory;
    LocalDbInstallerRegistry installers;
    std::shared_ptr<Database> db;
};

QString chartSuffix(std::mt19937& r)
{
    static const char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    QString s;
    for (int i = 0; i < 8; ++i)
        s += QLatin1Char(alphabet[r() % 32]);
    return s;
}

QString mobile(std::mt19937& r)
{
    QString s = QStringLiteral("+91") + QChar(u'6' + char16_t(r() % 4));
    for (int i = 0; i < 9; ++i)
        s += QChar(u'0' + char16_t(r() % 10));
    return s;
}

template <class T, size_t N>
const char* pick(std::mt19937& r, T (&list)[N])
{
    return list[r() % N];
}

Clinic& clinic()
{
    static Clinic* c = [] {
        auto* c = new Clinic;
        DatabaseOpenOptions options;
        options.key = SecureBuffer(QByteArrayView("x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'"));
        options.singleInstance = false;
        LocalDbSchema::applyTo(options, c->installers);
        c->db = c->factory.open(c->dir.filePath("clinic_local.db"), std::move(options));
        std::mt19937 r(20240601);
        const auto start = std::chrono::steady_clock::now();
        for (int base = 0; base < kPatients; base += 1000) {
            c->db->transaction([&](Database& tx) {
                for (int i = base; i < base + 1000; ++i) {
                    const QString first = QString::fromUtf8(pick(r, kFirstNames));
                    const QString last = QString::fromUtf8(pick(r, kSurnames));
                    const QString notes = QString::fromUtf8(pick(r, kNotes));
                    tx.execute(QStringLiteral(
                                   "INSERT INTO patients (patient_number, patient_name, mobile_number, contact_number, gender, "
                                   "address, locality, city, pincode, age, remarks, medical_history, created_at, updated_at) "
                                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                               {QStringLiteral("P%1-").arg(i + 1, 5, 10, QLatin1Char('0')) + chartSuffix(r), first + QLatin1Char(' ') + last,
                                mobile(r), r() % 3 == 0 ? SqlValue(mobile(r)) : SqlValue(), r() % 2 ? "F" : "M",
                                CompressionEngine::compressText(QStringLiteral("%1, %2 Road, %3").arg(r() % 400 + 1).arg(
                                    QString::fromUtf8(pick(r, kLocalities)), QString::fromUtf8(pick(r, kCities)))),
                                QString::fromUtf8(pick(r, kLocalities)), QString::fromUtf8(pick(r, kCities)),
                                QString::number(400000 + r() % 200000), int(r() % 90 + 1), CompressionEngine::compressText(notes),
                                CompressionEngine::compressText(r() % 4 == 0 ? QStringLiteral("Family history of diabetes") : QString()),
                                QStringLiteral("2023-%1-%2T10:00:00.000Z").arg(r() % 12 + 1, 2, 10, QLatin1Char('0')).arg(r() % 28 + 1, 2, 10, QLatin1Char('0')),
                                QStringLiteral("2024-%1-%2T10:00:00.000Z").arg(r() % 12 + 1, 2, 10, QLatin1Char('0')).arg(r() % 28 + 1, 2, 10, QLatin1Char('0'))});
                }
            });
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The open's ensure steps, the search projection among them.
        LocalDbSchema::ensureGlobalSyncColumns(*c->db);
        LocalDbSchema::ensurePatientWorkflowColumns(*c->db);
        ClinicalSearch::invalidateProjection(*c->db);
        LocalDbSchema::ensureClinicalSearchIndex(*c->db);
        std::fprintf(stderr, "clinic of %d patients written in %.1f s; trigram mode: %s\n", kPatients, seconds,
                     ClinicalSearch::isSubstringCapable(*c->db) ? "yes" : "NO");
        return c;
    }();
    return *c;
}

struct Stats {
    double median = 0;
    double p95 = 0;
};
std::map<std::string, Stats> gStats;

Stats summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    Stats s;
    if (ms.empty())
        return s;
    s.median = ms[ms.size() / 2];
    s.p95 = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.95))];
    return s;
}

template <size_t N>
void runQueries(benchmark::State& state, const char* const (&queries)[N], bool like, const std::string& name)
{
    Database& db = *clinic().db;
    std::vector<double> ms;
    size_t i = 0;
    qint64 total = 0;
    for (auto _ : state) {
        const QString text = QString::fromUtf8(queries[i++ % N]);
        const auto start = std::chrono::steady_clock::now();
        if (!like) {
            const auto results = ClinicalSearch::query(db, text);
            total += results.total;
            benchmark::DoNotOptimize(results.hits.size());
        } else {
            // The same question answered by scanning: every word as a LIKE over the haystack.
            QString where;
            QList<SqlValue> args;
            for (const auto& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                where += where.isEmpty() ? QStringLiteral(" WHERE") : QStringLiteral(" AND");
                where += QStringLiteral(" s.haystack LIKE ? ESCAPE '\\'");
                args.append(QLatin1Char('%') + ClinicalSearch::escapeLike(word) + QLatin1Char('%'));
            }
            QList<SqlValue> hitArgs = args;
            hitArgs.append(60);
            const auto hits = db.query(QStringLiteral("SELECT s.entity_type, s.entity_id, s.patient_id, s.title, s.subtitle, "
                                                      "s.occurred_at FROM clinical_search_index s")
                                           + where + QStringLiteral(" ORDER BY s.occurred_at DESC LIMIT ?"),
                                       hitArgs);
            total += db.queryValue(QStringLiteral("SELECT count(*) FROM clinical_search_index s") + where, args).toInteger();
            benchmark::DoNotOptimize(hits.size());
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    const Stats s = summarise(ms);
    gStats[name] = s;
    state.counters["median_ms"] = s.median;
    state.counters["p95_ms"] = s.p95;
    state.counters["avg_matches"] = double(total) / double(ms.size());
}

double gRebuildSeconds = 0;
double gRebuildPeakMb = 0;
double gSqlitePeakMb = 0;

void Rebuild(benchmark::State& state)
{
    Database& db = *clinic().db;
    for (auto _ : state) {
        state.PauseTiming();
        ClinicalSearch::invalidateProjection(db);
        bench_memory::resetPeak();
        const long rssBefore = bench_memory::statusKb("VmRSS:");
        sqlite3_memory_highwater(1);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        ClinicalSearchProjectionRebuilder(db, &ClinicalSearchProjectionRebuilder::strictPatientTextDecoder).rebuildSearch();
        gRebuildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        gRebuildPeakMb = double(bench_memory::statusKb("VmHWM:") - rssBefore) / 1024.0;
        gSqlitePeakMb = double(sqlite3_memory_highwater(0)) / (1024.0 * 1024.0);
        state.ResumeTiming();
    }
    state.counters["peak_rss_above_start_MB"] = gRebuildPeakMb;
    state.counters["sqlite_highwater_MB"] = gSqlitePeakMb;
    state.counters["index_rows"] = double(db.queryValue(QStringLiteral("SELECT count(*) FROM clinical_search_index")).toInteger());
}

}  // namespace

int main(int argc, char** argv)
{
    const struct {
        const char* name;
        void (*fn)(benchmark::State&, bool);
    } kinds[] = {
        {"3_letter", [](benchmark::State& s, bool like) { runQueries(s, kThreeLetter, like, std::string("3_letter") + (like ? "/like" : "/fts")); }},
        {"6_letter", [](benchmark::State& s, bool like) { runQueries(s, kSixLetter, like, std::string("6_letter") + (like ? "/like" : "/fts")); }},
        {"two_word", [](benchmark::State& s, bool like) { runQueries(s, kTwoWord, like, std::string("two_word") + (like ? "/like" : "/fts")); }},
    };
    for (const auto& k : kinds) {
        benchmark::RegisterBenchmark((std::string("query/") + k.name + "/trigram").c_str(), k.fn, false)
            ->Iterations(200)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("query/") + k.name + "/like_scan").c_str(), k.fn, true)
            ->Iterations(30)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("rebuild/100k_patients", Rebuild)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    clinic();
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\nper query, milliseconds     trigram median / p95     LIKE scan median / p95     median ratio\n");
    for (const char* k : {"3_letter", "6_letter", "two_word"}) {
        const auto fts = gStats.find(std::string(k) + "/fts");
        const auto like = gStats.find(std::string(k) + "/like");
        if (fts == gStats.end() || like == gStats.end())
            continue;
        std::printf("  %-24s %10.2f / %-10.2f %12.2f / %-10.2f %8.1fx faster\n", k, fts->second.median, fts->second.p95,
                    like->second.median, like->second.p95, fts->second.median > 0 ? like->second.median / fts->second.median : 0.0);
    }
    if (gRebuildSeconds > 0)
        std::printf("  full rebuild: %.2f s, peak resident memory %.1f MB above the start, SQLite high-water %.1f MB\n",
                    gRebuildSeconds, gRebuildPeakMb, gSqlitePeakMb);
    return 0;
}
