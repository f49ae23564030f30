/*
 * Exports a small clinic database in two forms, an encrypted snapshot (.hvdb) and a full archive
 * (.hvbackup) that adds the media files, and checks what each one writes, refuses and leaves
 * behind. The fixture builds a new live database and media folder for each test. A full export
 * calls back into the snapshot export through its inputs, and fullInputs gives a working set of
 * these that a test changes to cause one failure. Backups are compared with the live database, so
 * adding a patient there makes an earlier backup count as older. Folder listings after success and
 * failure show that no working file stays.
 */
#include "runtime/halvyra_error.h"
#include "services/backup/clinic_backup_archive_check.h"
#include "services/backup/clinic_backup_fingerprint.h"
#include "services/backup/clinic_backup_service.h"
#include "services/backup/clinic_full_backup_exporter.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
const QByteArray kLiveKey("0f3c2a9e-6b1d-4c1e-9a7f-2d4b8e6c1a53");
const QString kPassphrase = QStringLiteral("it's a long passphrase");  // a quote on purpose
const QString kTenant = QStringLiteral("3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e");
const QString kStorageKey = QStringLiteral("CLINIC42");

// A file that cannot be opened reads as empty, so a comparison with expected content also fails
// when the file is missing.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates missing parent folders and replaces an existing file. The bytes are flushed when f goes
// out of scope. A failed ASSERT leaves this helper but not the test that called it.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A live clinic database: 200 patients, rows of this device's own state, and rows deleted
// earlier whose bytes would stay in free pages without a vacuum.
class BackupExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() + QStringLiteral("/root");
        out = dir.path() + QStringLiteral("/usb");
        media = root + QStringLiteral("/media");
        QDir().mkpath(root);
        QDir().mkpath(out);
        livePath = root + QStringLiteral("/clinic_local.db");
        DatabaseOpenOptions o;
        o.key = SecureBuffer(kLiveKey);
        o.singleInstance = false;
        auto db = factory.open(livePath, std::move(o));
        // In WAL mode SQLite may keep -wal and -shm files beside the database, which is why
        // entries() filters those two names.
        db->executeScript(QStringLiteral(
            "PRAGMA journal_mode=WAL;"
            "CREATE TABLE device_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "CREATE TABLE patients (id INTEGER PRIMARY KEY, patient_name TEXT, phone TEXT);"
            "CREATE TABLE sync_queue (id INTEGER PRIMARY KEY, body TEXT);"
            "CREATE TABLE screening_batch_working_names (id INTEGER PRIMARY KEY, name TEXT);"
            "CREATE TABLE local_documents (id INTEGER PRIMARY KEY, patient_id TEXT, file_path TEXT, doc_type TEXT);"));
        db->transaction([](Database& tx) {
            // These names and the 98450 prefix of the phone numbers are what the export test later
            // looks for in the raw bytes of the backup.
            for (int i = 0; i < 200; ++i)
                tx.execute(QStringLiteral("INSERT INTO patients (patient_name, phone) VALUES (?, ?)"),
                           {QStringLiteral("Lakshmi Raghavan %1").arg(i), QStringLiteral("98450%1").arg(10000 + i)});
            for (int i = 0; i < 50; ++i)
                tx.execute(QStringLiteral("INSERT INTO patients (patient_name) VALUES (?)"),
                           {QStringLiteral("Erased Ghostname %1").arg(i)});
            // 250 rows went in and 50 go out again, which leaves the 200 patients that the tests
            // count.
            tx.execute(QStringLiteral("DELETE FROM patients WHERE patient_name LIKE 'Erased%'"));
            tx.execute(QStringLiteral("INSERT INTO device_settings VALUES ('local_data_tenant_namespace', ?)"), {kTenant});
            tx.execute(QStringLiteral("INSERT INTO sync_queue (body) VALUES ('Queued Sunderbai')"));
            tx.execute(QStringLiteral("INSERT INTO screening_batch_working_names (name) VALUES ('Working Name')"));
            // Four rows give two media files: scan.pdf is named twice but counts once, empty.bin
            // counts although it has no content, and consent.pdf has no file in the media folder.
            tx.execute(QStringLiteral("INSERT INTO local_documents (patient_id, file_path, doc_type) VALUES "
                                      "('P1', 'CLINIC42/P1/2024-01-01/documents/scan.pdf', 'scan'),"
                                      "('P1', 'CLINIC42/P1/2024-01-01/documents/empty.bin', 'scan'),"
                                      "('P2', 'CLINIC42/P2/2024-01-01/documents/consent.pdf', 'consent'),"
                                      "('P1', 'CLINIC42/P1/2024-01-01/documents/scan.pdf', 'scan')"));
        });
        db->close();
        // 700'000 bytes is more than two reads of 300'000, so openMedia hands this file over in
        // three pieces, the last of 100'000.
        writeFile(media + QStringLiteral("/CLINIC42/P1/2024-01-01/documents/scan.pdf"), QByteArray(700'000, 's'));
        writeFile(media + QStringLiteral("/CLINIC42/P1/2024-01-01/documents/empty.bin"), QByteArray());
    }

    // Exports the fixture's live database as a snapshot. The full export uses it as well, through
    // exportSnapshot.
    ClinicBackupReport exportTo(const QString& dest, const QString& passphrase = kPassphrase)
    {
        return ClinicBackupService::exportClinic(dest, factory, kLiveKey, livePath, passphrase);
    }

    // The folder's entries, without the live database's own WAL side files.
    QStringList entries(const QString& folder) const
    {
        QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        // Names are matched exactly here, so another leftover beside the live database, such as a
        // journal or a temporary copy, still appears in the listing.
        names.removeIf([](const QString& n) { return n == QLatin1String("clinic_local.db-wal") || n == QLatin1String("clinic_local.db-shm"); });
        return names;
    }

    // Inputs with which a full export succeeds. The callbacks capture the fixture, so they must
    // not outlive it. Free space is left unset, and tests that care about it set availableBytes
    // themselves.
    ClinicFullBackupExporter::Inputs fullInputs(const QString& dest)
    {
        ClinicFullBackupExporter::Inputs in;
        in.destination = dest;
        in.factory = &factory;
        in.passphrase = kPassphrase;
        in.workRoot = root;
        in.storageKey = kStorageKey;
        in.tenantNamespace = kTenant;
        in.exportSnapshot = [this](const QString& path) { return exportTo(path); };
        in.openMedia = [this](const QString& rel) -> ClinicBackupV2Source::ChunkSource {
            auto file = std::make_shared<QFile>(media + QLatin1Char('/') + rel);
            // A missing file is reported by throwing when it is opened, not by an empty source,
            // which would look like a file without content.
            if (!file->open(QIODevice::ReadOnly))
                throw std::runtime_error("missing media");
            return [file]() -> std::optional<QByteArray> {
                QByteArray c = file->read(300'000);
                // The end of the file is an empty read, so empty.bin gives nullopt on the first
                // call and no piece at all.
                return c.isEmpty() ? std::nullopt : std::optional<QByteArray>(c);
            };
        };
        return in;
    }

    // Checks an archive against the live clinic, with its storage key and namespace. A wrong
    // passphrase or a bad media set comes out as an exception; a clinic that has moved on comes
    // back as a report with ok false.
    ClinicBackupReport check(const QString& archive, const QString& passphrase = kPassphrase)
    {
        return ClinicBackupArchiveCheck::verify(archive, ClinicBackupFingerprint::acceptedFor(kTenant, {}),
                                                passphrase, root, factory, kLiveKey, livePath, kStorageKey, kTenant);
    }

    // Declared first and so destroyed last: the folder is removed after the factory is gone.
    QTemporaryDir dir;
    DatabaseFactory factory;
    QString root, out, media, livePath;
};
}  // namespace

TEST_F(BackupExportTest, PassphraseExportIsStrippedVacuumedRekeyedAndReplacesTheOldFileInOneStep)
{
    const QString dest = out + QStringLiteral("/clinic.hvdb");
    // The destination exists before the export, so success also shows that a snapshot export may
    // replace a file.
    writeFile(dest, "the earlier backup");
    const ClinicBackupReport report = exportTo(dest);
    ASSERT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
    EXPECT_EQ(report.path, dest);
    EXPECT_EQ(report.tableCounts.value(QStringLiteral("patients")), 200);
    // The queue and the working names belong to this device and are stripped from the copy.
    // value() gives 0 for an emptied table and for one that is not listed, so both would pass
    // here.
    EXPECT_EQ(report.tableCounts.value(QStringLiteral("sync_queue")), 0);
    EXPECT_EQ(report.tableCounts.value(QStringLiteral("screening_batch_working_names")), 0);
    EXPECT_EQ(entries(out), QStringList{QStringLiteral("clinic.hvdb")});

    const QByteArray bytes = readAll(dest);
    EXPECT_FALSE(ClinicBackupService::isPlainSqlite(dest));
    // The words cover a live name, a phone number, a deleted row and both stripped tables. The
    // search runs over the whole file, free pages included.
    for (const char* secret : {"Lakshmi", "98450", "Ghostname", "Sunderbai", "Working Name"})
        EXPECT_FALSE(bytes.contains(secret)) << secret;
    // It opens with the passphrase only.
    EXPECT_ANY_THROW(ClinicBackupService::open(factory, dest, kLiveKey));
    // The passphrase contains a quote, so opening the copy also shows that the quote survived the
    // rekeying.
    auto db = ClinicBackupService::open(factory, dest, kPassphrase.toUtf8(), true);
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT count(*) FROM patients")).toInteger(), 200);
    db->close();
}

// Three refusals at different depths: the passphrase rule, a live database that does not exist,
// and a live file that cannot be opened. The destination has to keep its old bytes in all three.
TEST_F(BackupExportTest, FailedExportsLeaveTheEarlierFileAndNoWorkingCopy)
{
    const QString dest = out + QStringLiteral("/clinic.hvdb");
    writeFile(dest, "the earlier backup");
    struct Row {
        QString passphrase;
        QString livePath;
        QString message;
    };
    // The general text for a failure inside the export. The first two rows have texts of their
    // own, because the user can tell from them what to change.
    const QString failed = QStringLiteral(
        "The backup could not be created. Check available storage and choose a writable destination, then try again.");
    const Row rows[] = {
        {QStringLiteral("short"), livePath, QStringLiteral("Use at least 12 characters. This file is only as safe as its passphrase.")},
        {kPassphrase, root + QStringLiteral("/absent.db"), QStringLiteral("There is no clinical database on this device yet.")},
        {kPassphrase, dest, failed},  // not a database under the live key
    };
    for (const Row& row : rows) {
        // Called directly and not through exportTo, because the rows change the live path. In the
        // last row source and destination are the same file, whose plain text is no database.
        const auto report = ClinicBackupService::exportClinic(dest, factory, kLiveKey, row.livePath, row.passphrase);
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.message, row.message);
        // A failed export reports no counts, so a caller cannot take them for the content of a
        // backup.
        EXPECT_TRUE(report.tableCounts.isEmpty());
        EXPECT_EQ(readAll(dest), "the earlier backup");
        EXPECT_EQ(entries(out), QStringList{QStringLiteral("clinic.hvdb")});
    }
}

// The order shows where one passphrase breaks two rules: " a" is too short and starts with a
// space, and the answer is about the space. Twelve characters pass and eleven do not. The one with
// the null character has 13, so its length cannot be what is refused.
TEST(BackupPassphraseRule, ChecksRunInOrder)
{
    const struct {
        QString passphrase;
        std::optional<QString> problem;
    } rows[] = {
        {QStringLiteral("abcdefghijkl"), std::nullopt},
        {QStringLiteral("abcdefghijk"), QStringLiteral("Use at least 12 characters. This file is only as safe as its passphrase.")},
        {QStringLiteral(" abcdefghijkl"), QStringLiteral("The passphrase cannot start or end with a space.")},
        {QStringLiteral(" a"), QStringLiteral("The passphrase cannot start or end with a space.")},
        {QStringLiteral("abcdef") + QChar(0) + QStringLiteral("ghijkl"), QStringLiteral("The passphrase contains an unusable character.")},
        {QStringLiteral("it's quoted ok"), std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ClinicBackupService::passphraseProblem(row.passphrase), row.problem) << row.passphrase.toStdString();

    // The live side has 9 queued rows that no backup carries, since the export strips them. Their
    // absence must not make a backup look old.
    const QMap<QString, qint64> live{{QStringLiteral("patients"), 5}, {QStringLiteral("bills"), 3},
                                     {QStringLiteral("sync_queue"), 9}};
    EXPECT_EQ(ClinicBackupService::describeMismatch(live, {{QStringLiteral("patients"), 5}, {QStringLiteral("bills"), 3}}),
              std::nullopt);
    // A table that the backup does not list counts as 0 rows.
    EXPECT_EQ(ClinicBackupService::describeMismatch(live, {{QStringLiteral("bills"), 3}}),
              QStringLiteral("patients: 5 here, 0 in the backup"));
    // Both tables are one row behind, yet a single one is named: bills comes before patients in
    // the key order of the map.
    EXPECT_EQ(ClinicBackupService::describeMismatch(live, {{QStringLiteral("patients"), 4}, {QStringLiteral("bills"), 2}}),
              QStringLiteral("bills: 3 here, 2 in the backup"));
    // A device set up in place of a lost one lists the lost device beside itself and has stamped
    // settings and receipts of its own since: the lost device's backup, which knew one device and
    // fewer of them, is not behind.
    EXPECT_EQ(ClinicBackupService::describeMismatch({{QStringLiteral("patients"), 0}, {QStringLiteral("authorized_devices"), 2},
                                                     {QStringLiteral("device_settings"), 27},
                                                     {QStringLiteral("privileged_action_receipts"), 4}},
                                                    {{QStringLiteral("patients"), 1}, {QStringLiteral("authorized_devices"), 1},
                                                     {QStringLiteral("device_settings"), 22},
                                                     {QStringLiteral("privileged_action_receipts"), 2}}),
              std::nullopt);
}

TEST_F(BackupExportTest, VerificationReadsEveryPageSoADamagedIndexPageFailsTheCheck)
{
    {
        auto live = ClinicBackupService::open(factory, livePath, kLiveKey);
        // The index gives the backup pages that a plain read of the patient rows need not touch,
        // so damage there goes unseen unless the check reads the index too.
        live->execute(QStringLiteral("CREATE INDEX patients_by_phone ON patients(phone)"));
        live->close();
    }
    const QString dest = out + QStringLiteral("/clinic.hvdb");
    ASSERT_TRUE(exportTo(dest).ok);
    // The undamaged backup has to pass first; otherwise the failures below would prove nothing
    // about the damage.
    ASSERT_TRUE(ClinicBackupService::verifyBackup(dest, factory, kLiveKey, livePath, kPassphrase).ok);
    // One page of each kind, found through the backup's own b-tree statistics.
    QMap<QString, qint64> pages;
    qint64 pageSize = 0;
    {
        const QByteArray pass = kPassphrase.toUtf8();
        auto copy = ClinicBackupService::open(factory, dest, pass, true);
        pageSize = copy->queryValue(QStringLiteral("PRAGMA page_size")).toInteger();
        // dbstat lists the pages of each b-tree, and the highest page number picks one page that
        // belongs to the index and one that belongs to the table.
        for (const QString name : {QStringLiteral("patients_by_phone"), QStringLiteral("patients")})
            pages.insert(name, copy->queryValue(QStringLiteral("SELECT max(pageno) FROM dbstat WHERE name = ?"), {name}).toInteger());
        copy->close();
    }
    const QByteArray good = readAll(dest);
    for (auto it = pages.cbegin(); it != pages.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        // Page 1 holds the database header. Damage there would test the opening of the file and
        // not the reading of its pages.
        ASSERT_GT(it.value(), 1);
        // Each round starts from the good bytes, so exactly one page is damaged at a time.
        QByteArray damaged = good;
        // Pages count from 1, so page 5 of 4096 bytes starts at byte 16384 and the changed byte is
        // 16424. The XOR flips a single bit of it.
        damaged[(it.value() - 1) * pageSize + 40] = char(damaged[(it.value() - 1) * pageSize + 40] ^ 0x20);
        writeFile(dest, damaged);
        const auto report = ClinicBackupService::verifyBackup(dest, factory, kLiveKey, livePath, kPassphrase);
        EXPECT_FALSE(report.ok);
        // Damage gets the same text as a wrong passphrase.
        EXPECT_EQ(report.message,
                  QStringLiteral("The backup could not be opened. Check the passphrase or choose a valid Halvyra backup file."));
    }
}

TEST_F(BackupExportTest, VerificationAnswersEachKindOfFileAndLeavesTheFolderAsItWas)
{
    const QString dest = out + QStringLiteral("/clinic.hvdb");
    ASSERT_TRUE(exportTo(dest).ok);
    const QString plain = out + QStringLiteral("/plain.db");
    // The length is given because the text holds a null byte, at which a plain C string would end:
    // 16 bytes of the SQLite header and 4 of "rest" make 20.
    writeFile(plain, QByteArray("SQLite format 3\0rest", 20));
    // Taken with the backup and the plain file in place. The files added further down must be gone
    // again before the listing is compared with this one.
    const QStringList before = entries(out);
    const QByteArray bytes = readAll(dest);

    const auto good = ClinicBackupService::verifyBackup(dest, factory, kLiveKey, livePath, kPassphrase);
    EXPECT_TRUE(good.ok);
    EXPECT_EQ(good.tableCounts.value(QStringLiteral("patients")), 200);
    // A wrong passphrase comes back as a report with a message here, while the check of a full
    // archive throws.
    EXPECT_EQ(ClinicBackupService::verifyBackup(dest, factory, kLiveKey, livePath, QStringLiteral("wrong passphrase!")).message,
              QStringLiteral("The backup could not be opened. Check the passphrase or choose a valid Halvyra backup file."));
    EXPECT_EQ(ClinicBackupService::verifyBackup(plain, factory, kLiveKey, livePath, kPassphrase).message,
              QStringLiteral("That file is not encrypted. It is not a Halvyra backup."));
    EXPECT_EQ(ClinicBackupService::verifyBackup(out + QStringLiteral("/none.hvdb"), factory, kLiveKey, livePath, kPassphrase).message,
              QStringLiteral("That backup file could not be found."));
    // No bytes and two bytes get different answers: the first file is called empty, the second is
    // not recognised as a backup.
    writeFile(out + QStringLiteral("/empty.hvdb"), QByteArray());
    writeFile(out + QStringLiteral("/short.hvdb"), QByteArray("HV"));
    EXPECT_EQ(ClinicBackupService::verifyBackup(out + QStringLiteral("/empty.hvdb"), factory, kLiveKey, livePath, kPassphrase).message,
              QStringLiteral("This file is empty."));
    EXPECT_EQ(ClinicBackupService::verifyBackup(out + QStringLiteral("/short.hvdb"), factory, kLiveKey, livePath, kPassphrase).message,
              QStringLiteral("This is not a Halvyra backup."));
    // Removed so that the last listing differs from the first one only if a check left something
    // behind.
    QFile::remove(out + QStringLiteral("/empty.hvdb"));
    QFile::remove(out + QStringLiteral("/short.hvdb"));
    // Without a live clinic any readable backup passes.
    EXPECT_TRUE(ClinicBackupService::verifyBackup(dest, factory, kLiveKey, root + QStringLiteral("/none.db"), kPassphrase).ok);

    // The clinic gains a patient: the backup is now older.
    {
        auto live = ClinicBackupService::open(factory, livePath, kLiveKey);
        // One more patient on the live side gives 201 against the 200 in the backup. The backup
        // itself is not touched; only the comparison changes.
        live->execute(QStringLiteral("INSERT INTO patients (patient_name) VALUES ('New Patient')"));
        live->close();
    }
    const auto older = ClinicBackupService::verifyBackup(dest, factory, kLiveKey, livePath, kPassphrase);
    EXPECT_FALSE(older.ok);
    // The mismatch names the table and both counts, while the message stays general for the user.
    EXPECT_EQ(older.mismatch, QStringLiteral("patients: 201 here, 200 in the backup"));
    EXPECT_EQ(older.message, QStringLiteral("This backup is older than the clinic on this device, or is missing records."));
    // Opening a database can create side files next to it, so the listing and the bytes are both
    // compared after all the checks have run.
    EXPECT_EQ(entries(out), before);
    EXPECT_EQ(readAll(dest), bytes);
}

TEST_F(BackupExportTest, AFullBackupOfAnotherClinicIsToldAsSuchAndChecksUnderItsOwnFingerprint)
{
    const QString dest = out + QStringLiteral("/clinic.hvbackup");
    ClinicFullBackupExporter::Inputs in = fullInputs(dest);
    // No value means that the free space is not known. The export goes on in that case and does
    // not refuse.
    in.availableBytes = [&](const QString&) -> std::optional<qint64> { return std::nullopt; };
    ASSERT_TRUE(ClinicFullBackupExporter::exportArchive(in).ok);
    // The fingerprint is read without a passphrase, so a device can tell whose archive it is
    // before it asks for one.
    const std::optional<QString> packaged = ClinicBackupArchiveCheck::packagedFingerprint(dest);
    ASSERT_TRUE(packaged);
    EXPECT_EQ(*packaged, ClinicBackupFingerprint::fromNamespace(kTenant));
    // The live database is not a full archive, so it has no fingerprint to give.
    EXPECT_FALSE(ClinicBackupArchiveCheck::packagedFingerprint(livePath));
    // A device of another clinic: the archive is named as another clinic's (its passphrase opens it).
    const QStringList other = ClinicBackupFingerprint::acceptedFor(QStringLiteral("cd").repeated(32), {});
    // Stays unset if the check returns without an exception, and the comparison below then fails.
    QString code;
    try {
        ClinicBackupArchiveCheck::verify(dest, other, kPassphrase, root, factory, kLiveKey, livePath);
    } catch (const HalvyraError& e) {
        code = e.message();
    }
    EXPECT_EQ(code, QStringLiteral("clinic_backup_v2_other_clinic"));
    // Under its own fingerprint, with no clinic to compare it with, every record and file checks.
    const auto checked = ClinicBackupArchiveCheck::verify(dest, {*packaged}, kPassphrase, root, factory, kLiveKey, QString());
    // An empty live path leaves out the comparison with a clinic, so ok rests on the archive's own
    // records and files.
    EXPECT_TRUE(checked.ok) << checked.message.value_or(QString()).toStdString();
    EXPECT_EQ(checked.mediaFileCount, 2);
    // Neither the refused check nor the passed one may leave an unpacked copy in the data root,
    // which both were given as their work folder.
    EXPECT_EQ(entries(root), (QStringList{QStringLiteral("clinic_local.db"), QStringLiteral("media")}));
}

TEST_F(BackupExportTest, FullExportWritesAnArchiveThatChecksAndRefusesWhatItMust)
{
    const QString dest = out + QStringLiteral("/clinic.hvbackup");
    std::optional<qint64> needed;
    ClinicFullBackupExporter::Inputs in = fullInputs(dest);
    in.availableBytes = [&](const QString&) -> std::optional<qint64> { return std::nullopt; };
    const auto report = ClinicFullBackupExporter::exportArchive(in);
    ASSERT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
    // Marks the report as one of a full archive, which carries a media count beside the table
    // counts.
    EXPECT_TRUE(report.fullArchive);
    EXPECT_EQ(report.mediaFileCount, 2);  // the consent document's content lives in the database
    EXPECT_EQ(report.tableCounts.value(QStringLiteral("patients")), 200);
    EXPECT_EQ(entries(out), QStringList{QStringLiteral("clinic.hvbackup")});
    // The exporter works in the data root, so this listing shows that the snapshot it packed is
    // gone.
    EXPECT_EQ(entries(root), (QStringList{QStringLiteral("clinic_local.db"), QStringLiteral("media")}));
    const QByteArray archive = readAll(dest);
    EXPECT_TRUE(ClinicBackupArchiveCheck::isFullArchive(dest));
    // Patient names must not be readable in the archive file either.
    EXPECT_FALSE(archive.contains("Lakshmi"));

    const auto checked = check(dest);
    EXPECT_TRUE(checked.ok);
    EXPECT_EQ(checked.mediaFileCount, 2);
    EXPECT_EQ(checked.tableCounts.value(QStringLiteral("patients")), 200);
    EXPECT_EQ(entries(root), (QStringList{QStringLiteral("clinic_local.db"), QStringLiteral("media")}));
    // The listing is compared again after this call, because the path that ends in an exception
    // has to remove its working files as well.
    EXPECT_ANY_THROW(check(dest, QStringLiteral("not the passphrase")));
    EXPECT_EQ(entries(root), (QStringList{QStringLiteral("clinic_local.db"), QStringLiteral("media")}));
    // A clinic that has moved on fails the check, which still counts the archive's media.
    {
        auto live = ClinicBackupService::open(factory, livePath, kLiveKey);
        live->execute(QStringLiteral("INSERT INTO patients (patient_name) VALUES ('New Patient')"));
        live->close();
    }
    const auto older = check(dest);
    EXPECT_FALSE(older.ok);
    EXPECT_EQ(older.mismatch, QStringLiteral("patients: 201 here, 200 in the backup"));
    // The media are counted even though the comparison of the records fails, so the report can say
    // what the archive holds.
    EXPECT_EQ(older.mediaFileCount, 2);
    EXPECT_EQ(entries(root), (QStringList{QStringLiteral("clinic_local.db"), QStringLiteral("media")}));

    // An existing destination is refused before anything is read, and keeps its bytes.
    int mediaOpened = 0;
    // The destination still holds the archive from above. A full export does not replace a file,
    // unlike the snapshot export.
    ClinicFullBackupExporter::Inputs again = fullInputs(dest);
    // Copied before the callback is replaced; otherwise the new one would call itself.
    auto open = again.openMedia;
    again.openMedia = [&, open](const QString& rel) {
        ++mediaOpened;
        return open(rel);
    };
    const auto refused = ClinicFullBackupExporter::exportArchive(again);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, ClinicFullBackupExporter::kFailed);
    // Zero opens means that the refusal came before the media were hashed, so a large clinic does
    // not wait for a result that cannot be saved.
    EXPECT_EQ(mediaOpened, 0);
    EXPECT_EQ(readAll(dest), archive);
    EXPECT_EQ(entries(out), QStringList{QStringLiteral("clinic.hvbackup")});
}

TEST_F(BackupExportTest, FullExportStopsOnSpaceChangedMediaAndLostAuthorityWithNothingLeft)
{
    const QString dest = out + QStringLiteral("/clinic.hvbackup");
    struct Row {
        const char* what;
        std::function<void(ClinicFullBackupExporter::Inputs&)> adjust;
        QString message;
    };
    // Counts the opens of the changed-media row across its whole export. The lambdas hold it by
    // reference, so it has to live as long as the rows.
    int reads = 0;
    const Row rows[] = {
        {"no free space",
         [](ClinicFullBackupExporter::Inputs& in) { in.availableBytes = [](const QString&) { return std::optional<qint64>(700'000); }; },
         ClinicFullBackupExporter::kNoSpace},
        {"media changed between hashing and sealing",
         [&](ClinicFullBackupExporter::Inputs& in) {
             auto open = in.openMedia;
             in.openMedia = [&, open](const QString& rel) -> ClinicBackupV2Source::ChunkSource {
                 // There are two media files, so opens 1 and 2 are the hashing pass and get the
                 // true content. From open 3 on, the sealing pass gets ten bytes that do not match
                 // the hash.
                 if (++reads <= 2)
                     return open(rel);
                 auto once = std::make_shared<bool>(false);
                 return [once]() -> std::optional<QByteArray> {
                     // exchange returns the old value: false on the first call, which gives the
                     // bytes, and true from then on, which ends the source.
                     if (std::exchange(*once, true))
                         return std::nullopt;
                     return QByteArray(10, 'x');
                 };
             };
         },
         ClinicFullBackupExporter::kFailed},
        {"authority lost while writing",
         [](ClinicFullBackupExporter::Inputs& in) {
             // Shared between the two callbacks: onStep counts the frames written and checkCurrent
             // reads the count.
             auto frames = std::make_shared<int>(0);
             in.onStep = [frames](ClinicFullBackupExporter::Step s, quint64) {
                 if (s == ClinicFullBackupExporter::Step::frameWritten)
                     ++*frames;
             };
             in.checkCurrent = [frames] {
                 // Throwing after the third frame means that part of the archive is already on
                 // disk, so the export has to remove a file it had begun.
                 if (*frames >= 3)
                     throw std::runtime_error("backup_authority_changed");
             };
         },
         ClinicFullBackupExporter::kFailed},
        {"media filed under another clinic's storage key",
         [](ClinicFullBackupExporter::Inputs& in) {
             // The paths in the database begin with CLINIC42, so under this key they belong to
             // another clinic and the export has to stop.
             in.storageKey = QStringLiteral("CLINIC43");
             in.openMedia = [](const QString&) -> ClinicBackupV2Source::ChunkSource {
                 throw std::runtime_error("no media may be read");
             };
         },
         ClinicFullBackupExporter::kFailed},
        {"a file the database names is missing",
         [](ClinicFullBackupExporter::Inputs& in) {
             auto open = in.openMedia;
             in.openMedia = [open](const QString& rel) -> ClinicBackupV2Source::ChunkSource {
                 // Only scan.pdf fails to open; empty.bin is still read as usual, so one missing
                 // file is enough to stop the export.
                 if (rel.endsWith(QLatin1String("scan.pdf")))
                     throw std::runtime_error("missing media");
                 return open(rel);
             };
         },
         ClinicFullBackupExporter::kFailed},
        {"a namespace without a fingerprint",
         [](ClinicFullBackupExporter::Inputs& in) { in.tenantNamespace = QString(); }, ClinicFullBackupExporter::kFailed},
        {"the snapshot's passphrase rule",
         [](ClinicFullBackupExporter::Inputs& in) {
             in.passphrase = QStringLiteral("too short");
             // Replaced because the fixture's callback exports with its own valid passphrase. The
             // refusal's text must reach the report unchanged, while the other failures apart from
             // lack of space get the general one.
             in.exportSnapshot = [](const QString& p) {
                 return ClinicBackupReport::refusal(*ClinicBackupService::passphraseProblem(QStringLiteral("too short")));
             };
         },
         QStringLiteral("Use at least 12 characters. This file is only as safe as its passphrase.")},
    };
    for (const Row& row : rows) {
        // New inputs for each row, since adjust changes them in place and the change must not
        // carry over to the next row.
        ClinicFullBackupExporter::Inputs in = fullInputs(dest);
        row.adjust(in);
        const auto report = ClinicFullBackupExporter::exportArchive(in);
        EXPECT_FALSE(report.ok) << row.what;
        EXPECT_EQ(report.message, row.message) << row.what;
        // An empty folder shows that no part of an archive stayed. It also lets the rows share one
        // destination, which would be refused if it existed.
        EXPECT_TRUE(entries(out).isEmpty()) << row.what;
        EXPECT_EQ(entries(root), (QStringList{QStringLiteral("clinic_local.db"), QStringLiteral("media")})) << row.what;
    }
}

TEST_F(BackupExportTest, CheckingAFullArchiveRefusesAMediaSetThatIsNotExactlyWhatItsDatabaseNames)
{
    // A file on disk that no record names, which one archive carries all the same.
    const QString strayRel = QStringLiteral("CLINIC42/P1/2024-01-01/documents/stray.pdf");
    // The bytes are kept in a variable because the descriptor below needs their hash.
    const QByteArray strayBytes("no record names me");
    writeFile(media + QLatin1Char('/') + strayRel, strayBytes);
    using Media = QList<ClinicalMediaBackupDescriptor>;
    struct Row {
        const char* what;
        std::function<Media(Media)> adjust;
        QString code;
    };
    const Row rows[] = {
        {"a file the database names is missing",
         [](Media m) {
             // The database still names scan.pdf, but the archive no longer carries it.
             m.removeIf([](const ClinicalMediaBackupDescriptor& d) { return d.relativePath.endsWith(QLatin1String("scan.pdf")); });
             return m;
         },
         QStringLiteral("media_manifest_required_media_missing")},
        {"one file more than the database names",
         [&](Media m) {
             // A copy of a real descriptor with a new path and hash; its other fields stay as they
             // were.
             ClinicalMediaBackupDescriptor extra = m.first();
             extra.relativePath = strayRel;
             // The hash is that of the bytes on disk, so the export accepts the file and the check
             // of the archive is what has to notice it.
             extra.contentHash = QString::fromLatin1(QCryptographicHash::hash(strayBytes, QCryptographicHash::Sha256).toHex());
             m.append(extra);
             return m;
         },
         QStringLiteral("clinic_backup_v2_media_set")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The row's index makes the names bad-0 and bad-1. With one shared name the second export
        // would be refused, because the first archive is still there.
        const QString dest = out + QStringLiteral("/bad-%1.hvbackup").arg(int(&row - rows));
        ClinicFullBackupExporter::Inputs in = fullInputs(dest);
        in.adjustMedia = row.adjust;
        // The export has to succeed with the changed set, so that the refusal below comes from the
        // check and not from the exporter.
        ASSERT_TRUE(ClinicFullBackupExporter::exportArchive(in).ok);
        const QByteArray archive = readAll(dest);
        // Stays in place if the check returns without an exception, so a failed comparison shows
        // that nothing was refused.
        QString code = QStringLiteral("<none>");
        try {
            (void)check(dest);
        } catch (const HalvyraError& e) {
            code = e.code();
        }
        // The two codes differ, so a file that is missing can be told from one that is too many.
        EXPECT_EQ(code, row.code);
        // Nothing is left in the data root and the archive is as it was.
        EXPECT_EQ(entries(root), (QStringList{QStringLiteral("clinic_local.db"), QStringLiteral("media")}));
        EXPECT_EQ(readAll(dest), archive);
    }
}
