/*
 * Builds a temporary, keyed database of generated patients on the first call to clinic() and hands
 * that same instance to later callers. One seeded generator feeds the random helpers, so the
 * number and order of draws decide what each row holds, and an added draw or list entry changes
 * the data that follows. Rows go in first, in batches; the column steps and the search index come
 * after, so the index step finds the full table. The short query lists hold fragments and names
 * that occur in the word lists above them.
 */
#pragma once

// The clinic the search benchmarks run on: 100,000 patients with Indian names, localities and
// mobile numbers in the encrypted clinic database (raw key, so that key derivation is not
// measured), with the search projection built.

#include "services/clinical_search/clinical_search.h"
#include "services/compression_engine.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

namespace bench_clinic {

// Keep this a multiple of 1000: the load writes whole batches, so 100,500 would give 101,000 rows
// while the report still printed 100,500.
constexpr int kPatients = 100000;

// 96 first names and 69 surnames make 6,624 pairs, so a given full name turns up about 15 times in
// 100,000 rows. Dropping a name that a query below spells out would turn that query into a search
// without hits in the name column.
inline const char* const kFirstNames[] = {
    "Aarav", "Aditi", "Aditya", "Akash", "Amit", "Ananya", "Anil", "Anita", "Anjali", "Ankit", "Arjun", "Arun", "Asha",
    "Deepa", "Deepak", "Divya", "Gaurav", "Geeta", "Harish", "Isha", "Jaya", "Karan", "Kavya", "Kiran", "Krishna",
    "Lakshmi", "Madhu", "Mahesh", "Manish", "Meena", "Meera", "Mohan", "Neha", "Nikhil", "Nisha", "Pooja", "Prakash",
    "Pranav", "Priya", "Rahul", "Rajesh", "Rakesh", "Ramesh", "Ravi", "Rekha", "Rohan", "Rohit", "Sachin", "Sanjay",
    "Sarita", "Shreya", "Sneha", "Sunil", "Sunita", "Suresh", "Swati", "Tanvi", "Uma", "Usha", "Varun", "Vijay", "Vikram",
    "Vinod", "Yash", "Zoya", "Farhan", "Imran", "Ayesha", "Sana", "Harpreet", "Gurpreet", "Manpreet", "Joseph", "Mary",
    "Thomas", "Lalitha", "Venkatesh", "Srinivas", "Padma", "Murugan", "Selvi", "Bhavna", "Chirag", "Dhruv", "Ishaan",
    "Kunal", "Mitali", "Nandini", "Omkar", "Pallavi", "Rutuja", "Siddharth", "Tejas", "Vaishnavi", "Abhishek", "Shalini"};
inline const char* const kSurnames[] = {
    "Sharma", "Verma", "Gupta", "Agarwal", "Singh", "Kumar", "Patel", "Shah", "Mehta", "Joshi", "Desai", "Iyer", "Iyengar",
    "Nair", "Menon", "Pillai", "Reddy", "Rao", "Naidu", "Chowdhury", "Banerjee", "Chatterjee", "Mukherjee", "Das", "Bose",
    "Sen", "Ghosh", "Kapoor", "Khanna", "Malhotra", "Chopra", "Bhatia", "Sethi", "Arora", "Mishra", "Tiwari", "Pandey",
    "Dubey", "Yadav", "Jadhav", "Patil", "Kulkarni", "Deshpande", "Gokhale", "Shetty", "Hegde", "Kamath", "Gowda",
    "Murthy", "Krishnan", "Subramanian", "Raman", "Thomas", "Fernandes", "D'Souza", "Khan", "Ansari", "Qureshi",
    "Siddiqui", "Gill", "Sandhu", "Dhillon", "Saxena", "Srivastava", "Tripathi", "Chauhan", "Rathore", "Thakur", "Negi"};
inline const char* const kCities[] = {"Mumbai", "Pune", "Bengaluru", "Chennai", "Hyderabad", "Kolkata", "Delhi", "Ahmedabad",
                               "Jaipur", "Lucknow", "Kochi", "Mysuru", "Nagpur", "Indore", "Bhopal", "Surat", "Vadodara",
                               "Coimbatore", "Madurai", "Chandigarh"};
inline const char* const kLocalities[] = {"Andheri", "Koregaon Park", "Indiranagar", "T Nagar", "Banjara Hills", "Salt Lake",
                                   "Karol Bagh", "Navrangpura", "Malviya Nagar", "Gomti Nagar", "Kakkanad", "Jayanagar",
                                   "Dharampeth", "Vijay Nagar", "Arera Colony", "Adajan", "Alkapuri", "RS Puram",
                                   "Anna Nagar", "Sector 17"};
inline const char* const kNotes[] = {"Diabetic, on metformin", "Hypertension under control", "Allergic to penicillin",
                              "Root canal done on 36", "Scaling every six months", "Asthma since childhood",
                              "Thyroid, on thyroxine", "Braces review", "Knee pain, physiotherapy advised",
                              "Pregnant, second trimester", ""};

// The queries timed: 3-letter fragments, 6-letter fragments and two words.
inline const char* const kThreeLetter[] = {"sha", "ram", "kum", "pri", "eet", "ana", "nai", "984", "ava", "ush"};
inline const char* const kSixLetter[] = {"sharma", "ramesh", "anjali", "kapoor", "mishra", "suresh", "bhatia", "preet", "kulkar",
                                  "venkat"};
// Each pair is a first name and a surname from the lists above, in the order the name column joins
// them.
inline const char* const kTwoWord[] = {"priya sharma", "rahul verma", "anita reddy", "vijay patil", "meera nair", "sunil gupta",
                                "kavya iyer", "arjun singh", "neha joshi", "mohan rao"};

// Members are destroyed in reverse order, so the database handle is released before the factory
// and the folder that holds its file.
struct Clinic {
    QTemporaryDir dir;
    DatabaseFactory factory;
    LocalDbInstallerRegistry installers;
    std::shared_ptr<Database> db;
};

// Draws eight symbols from a 32-character alphabet. As 32 divides the generator's 2^32 range
// exactly, the remainder favours no symbol.
inline QString chartSuffix(std::mt19937& r)
{
    static const char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    QString s;
    for (int i = 0; i < 8; ++i)
        s += QLatin1Char(alphabet[r() % 32]);
    return s;
}

inline QString mobile(std::mt19937& r)
{
    // Indian mobile numbers start with 6 to 9, hence '6' plus 0 to 3. Nine more digits follow, so
    // the result is 13 characters with the +91.
    QString s = QStringLiteral("+91") + QChar(u'6' + char16_t(r() % 4));
    for (int i = 0; i < 9; ++i)
        s += QChar(u'0' + char16_t(r() % 10));
    return s;
}

// Takes the array by reference so that N is deduced from it; a plain pointer would not compile.
// Each call uses up one draw.
template <class T, size_t N>
inline const char* pick(std::mt19937& r, T (&list)[N])
{
    return list[r() % N];
}

// The clinic, written once per process: every patient row, then the open's ensure steps (the
// search projection among them).
inline Clinic& clinic()
{
    // A function-local static is initialised once even when threads race to it, and the others
    // wait for the load to end. The object is never deleted, so the returned reference stays valid
    // until the process ends.
    static Clinic* c = [] {
        auto* c = new Clinic;
        DatabaseOpenOptions options;
        options.key = SecureBuffer(QByteArrayView("x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'"));
        options.singleInstance = false;
        // Has to come before open(), which takes the options by move.
        LocalDbSchema::applyTo(options, c->installers);
        c->db = c->factory.open(c->dir.filePath("clinic_local.db"), std::move(options));
        // The seed is fixed and the standard defines mt19937's sequence, so repeated runs of one
        // build search the same rows.
        std::mt19937 r(20240601);
        const auto start = std::chrono::steady_clock::now();
        // One transaction per 1000 rows means 100 commits instead of 100,000.
        for (int base = 0; base < kPatients; base += 1000) {
            c->db->transaction([&](Database& tx) {
                for (int i = base; i < base + 1000; ++i) {
                    const QString first = QString::fromUtf8(pick(r, kFirstNames));
                    const QString last = QString::fromUtf8(pick(r, kSurnames));
                    const QString notes = QString::fromUtf8(pick(r, kNotes));
                    // The values stand in column order, 14 for 14 placeholders. Row i = 0 gets
                    // "P00001-" and its suffix; the width of 5 is a minimum, so the last row reads
                    // "P100000-". About two rows in three have a null contact number. The address
                    // text draws its own locality and city, so these need not agree with the two
                    // columns. Days stop at 28 so that every month gives a valid date.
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
        // Taken before the steps below, so the reported time covers generating and inserting the
        // rows but not building the index.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The open's ensure steps, the search projection among them.
        LocalDbSchema::ensureGlobalSyncColumns(*c->db);
        LocalDbSchema::ensurePatientWorkflowColumns(*c->db);
        // Must stand between the load and the index step; the other way round, the projection
        // would be handed out already invalidated.
        ClinicalSearch::invalidateProjection(*c->db);
        LocalDbSchema::ensureClinicalSearchIndex(*c->db);
        // Goes to stderr, which keeps stdout for the results. A "NO" does not stop the run, so
        // check it before comparing search times.
        std::fprintf(stderr, "clinic of %d patients written in %.1f s; trigram mode: %s\n", kPatients, seconds,
                     ClinicalSearch::isSubstringCapable(*c->db) ? "yes" : "NO");
        return c;
    }();
    return *c;
}

}  // namespace bench_clinic
