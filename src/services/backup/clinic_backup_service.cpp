/*
 * Exports the live clinic database to a passphrase-keyed file, and checks such a file against the
 * clinic on this device. Both jobs work on a scratch copy beside the file concerned. Export copies
 * the live file under a write lock, strips the device's own rows, re-keys, reopens the result with
 * the passphrase, compares row counts and renames it into place. Verification opens its copy with
 * the passphrase, reads tenant, counts and integrity, then compares with the live counts. The
 * helpers signal trouble by throwing, and the two entry points turn that into a refusal report
 * after removing the scratch copy.
 */
#include "services/backup/clinic_backup_service.h"

#include "services/backup/clinic_backup_restore.h"
#include "services/backup/clinic_working_file_sweep.h"

#include "services/backup/clinic_restore_watched_folder_state.h"

#include "runtime/secure_random.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// describeMismatch skips these tables. A table that stripDeviceState empties has to be listed
// here: with 3 queued rows live and 0 in the stripped copy, the export would otherwise fail its
// own comparison. The search tables are listed together with the index's internal tables, because
// rowCounts sees those as ordinary tables too.
const QStringList ClinicBackupService::kDeviceLocalTables{
    QStringLiteral("periodontal_exam_drafts"), QStringLiteral("screening_batch_working_names"),
    QStringLiteral("screening_batch_delete_progress"), QStringLiteral("imaging_watched_folder_seen"),
    QStringLiteral("imaging_watched_folder_config"), QStringLiteral("drive_outbox"),
    QStringLiteral("drive_legacy_media_journal"), QStringLiteral("drive_media_index"),
    QStringLiteral("clinical_media_local_publications"), QStringLiteral("sync_queue"), QStringLiteral("upload_queue"),
    QStringLiteral("sync_drive_watermark"), QStringLiteral("dental_c18_approval_receipt_ledger"),
    QStringLiteral("clinical_search_index"), QStringLiteral("clinical_search_state"), QStringLiteral("clinical_search"),
    QStringLiteral("clinical_search_data"), QStringLiteral("clinical_search_idx"),
    QStringLiteral("clinical_search_content"), QStringLiteral("clinical_search_docsize"),
    QStringLiteral("clinical_search_config"), QStringLiteral("patients_search"), QStringLiteral("patients_search_data"),
    QStringLiteral("patients_search_idx"), QStringLiteral("patients_search_content"),
    QStringLiteral("patients_search_docsize"), QStringLiteral("patients_search_config")};

namespace {
// When this library was loaded: working copies stamped before it belong to an earlier process.
const qint64 kLoadedAtMs = QDateTime::currentMSecsSinceEpoch();

const QString kNoDatabase = QStringLiteral("There is no clinical database on this device yet.");
const QString kExportFailed = QStringLiteral(
    "The backup could not be created. Check available storage and choose a writable destination, then try again.");
const QString kCopyMismatch = QStringLiteral("The exported copy did not match this clinic.");
const QString kNotFound = QStringLiteral("That backup file could not be found.");
const QString kNotEncrypted = QStringLiteral("That file is not encrypted. It is not a Halvyra backup.");
const QString kCannotOpen =
    QStringLiteral("The backup could not be opened. Check the passphrase or choose a valid Halvyra backup file.");
const QString kOlder = QStringLiteral("This backup is older than the clinic on this device, or is missing records.");

// A table name cannot be bound as a statement parameter, so it is quoted as an identifier, with
// inner quotes doubled: a"b becomes "a""b".
QString quoted(const QString& name)
{
    QString n = name;
    n.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + n + QLatin1Char('"');
}

bool tableExists(Database& db, const QString& name)
{
    return !db.query(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? LIMIT 1"), {name})
                .isEmpty();
}

// A database without the table passes silently, so the caller need not know which tables a given
// copy has.
void deleteAllRows(Database& db, const QString& table)
{
    if (tableExists(db, table))
        db.execute(QStringLiteral("DELETE FROM ") + quoted(table));
}

// The table has to exist. Callers either take the name from sqlite_master or ask tableExists
// first.
qint64 countOf(Database& db, const QString& table)
{
    return db.queryValue(QStringLiteral("SELECT count(*) AS c FROM ") + quoted(table)).toInteger(0);
}

// Copies a file byte for byte and flushes it; false on any failure.
bool copyFlushed(const QString& from, const QString& to)
{
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // Mode 0600 keeps the clinical data readable by its owner alone, but it applies only when the
    // file is created. Both callers unlink the target path first, so an older file's mode is not
    // carried over.
    const int out = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), size_t(buffer.size()));
        // A read interrupted by a signal has moved no data, so it is repeated and not counted as a
        // failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        const char* p = buffer.constData();
        ssize_t left = n;
        // A write may take less than it was given. If 1048576 bytes were read and 1000000 written,
        // the pointer moves on and the next pass writes the remaining 48576.
        while (left > 0) {
            const ssize_t w = ::write(out, p, size_t(left));
            if (w < 0 && errno == EINTR)
                continue;
            // Zero counts as a failure as well, otherwise a write that makes no progress would
            // keep this loop running for ever.
            if (w <= 0) {
                ok = false;
                break;
            }
            p += w;
            left -= w;
        }
        if (!ok)
            break;
    }
    // The call stands before "&& ok" here and in the next line, so the flush and the close run
    // even after an earlier failure, and a late write error reported by either still makes the
    // copy fail. A partial target file is left for the caller to delete.
    ok = ::fsync(out) == 0 && ok;
    ok = ::close(out) == 0 && ok;
    ::close(in);
    return ok;
}

void deleteWithSideFiles(const QString& path)
{
    // The empty suffix is the file itself. The same side-file suffixes appear in the pattern of
    // removeStaleWorkingCopies, and a suffix added to one belongs in the other.
    for (const char* suffix : {"", "-wal", "-shm", "-journal", "-hvrekey", "-hvrekey-journal", "-hvrekey-ready", "-hvrekey-check"})
        ClinicBackupService::deleteQuietly(path + QLatin1String(suffix));
}
}  // namespace

// Returns the first problem found, or nothing when the passphrase can be used. The trim test
// covers tabs and line breaks as well as spaces. Length is counted in UTF-16 units, so a character
// outside the basic plane counts as two of the twelve. Only exportClinic asks this; verifyBackup
// tries whatever passphrase it is given.
std::optional<QString> ClinicBackupService::passphraseProblem(const QString& passphrase)
{
    if (passphrase.trimmed() != passphrase)
        return QStringLiteral("The passphrase cannot start or end with a space.");
    if (passphrase.size() < 12)
        return QStringLiteral("Use at least 12 characters. This file is only as safe as its passphrase.");
    if (passphrase.contains(QChar(0)))
        return QStringLiteral("The passphrase contains an unusable character.");
    return std::nullopt;
}

// The result looks like clinic.hvdb.exporting-1700000000000-uuid.tmp. It stays in the folder of
// the path, which lets exportClinic publish with a plain rename on one filesystem.
// removeStaleWorkingCopies parses the time and the lower-case UUID back out, so the format and its
// pattern must change together.
QString ClinicBackupService::workingName(const QString& path, const QString& infix)
{
    return path + infix + QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('-')
        + SecureRandom::uuidV4() + QStringLiteral(".tmp");
}

qint64 ClinicBackupService::loadedAtMs() { return kLoadedAtMs; }

// Removes export copies of this one destination whose stamp is strictly below the limit: with a
// limit of 2000, a copy stamped 1999 goes and one stamped 2000 stays. The return value counts
// removed files, side files included, so one abandoned export can add more than one.
int ClinicBackupService::removeStaleWorkingCopies(const QString& destination, qint64 beganBeforeMs)
{
    const QFileInfo target(destination);
    const QDir folder = target.absoluteDir();
    // Sixteen digits at most keep the stamp well inside a 64-bit integer, so toLongLong cannot
    // overflow. The anchors at both ends keep a user's file that merely resembles a working copy
    // from being deleted.
    static const QRegularExpression stamp(QStringLiteral(
        "^\\.exporting-(\\d{1,16})-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.tmp(-wal|-shm|-journal|-hvrekey|-hvrekey-journal|-hvrekey-ready|-hvrekey-check)?$"));
    const QString prefix = target.fileName();
    int removed = 0;
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        // The destination name is compared literally and cut off before matching, so characters in
        // it that mean something in a pattern need no escaping.
        if (!name.startsWith(prefix))
            continue;
        const auto match = stamp.match(QStringView(name).mid(prefix.size()));
        if (!match.hasMatch() || match.captured(1).toLongLong() >= beganBeforeMs)
            continue;
        if (::unlink(QFile::encodeName(folder.filePath(name)).constData()) == 0)
            ++removed;
    }
    return removed;
}

// The result of unlink is ignored: a missing file is no error, and one that cannot be removed
// stays without any report.
void ClinicBackupService::deleteQuietly(const QString& path) { ::unlink(QFile::encodeName(path).constData()); }

bool ClinicBackupService::isPlainSqlite(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // The explicit length of 16 takes in the zero byte that ends the SQLite header. A file shorter
    // than that compares unequal and is reported as not plain.
    return f.read(16) == QByteArray("SQLite format 3\0", 16);
}

// Hands out a connection only after one read has succeeded, so a wrong passphrase surfaces here as
// an exception and not halfway through the caller's work.
std::shared_ptr<Database> ClinicBackupService::open(DatabaseFactory& factory, const QString& path,
                                                     QByteArrayView key, bool readOnly)
{
    DatabaseOpenOptions options;
    options.key = SecureBuffer(key);
    options.singleInstance = false;
    options.readOnly = readOnly;
    auto db = factory.open(path, std::move(options));
    // The key is checked by the first read.
    db->queryValue(QStringLiteral("SELECT count(*) FROM sqlite_master"));
    return db;
}

// A table that cannot be counted gets no entry, which describeMismatch treats differently on each
// side: missing from the live counts it is not compared at all, missing from the copy it counts as
// 0 rows.
QMap<QString, qint64> ClinicBackupService::rowCounts(Database& db)
{
    QMap<QString, qint64> counts;
    const auto rows = db.query(
        QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
    for (const auto& row : rows) {
        const QString name = row.value(QStringLiteral("name")).toText();
        if (name.isEmpty())
            continue;
        try {
            counts.insert(name, countOf(db, name));
        } catch (...) {
            // A table that cannot be counted (a virtual table without its module) is left out.
        }
    }
    return counts;
}

// The comparison goes one way and by number only. With 120 patients live and 118 in the copy the
// result is "patients: 120 here, 118 in the backup"; with 118 live and 120 in the copy there is no
// mismatch. Tables found only in the copy are ignored, and only the first short table by name is
// reported.
std::optional<QString> ClinicBackupService::describeMismatch(const QMap<QString, qint64>& live,
                                                             const QMap<QString, qint64>& copy)
{
    QStringList names = live.keys();
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.compare(b) < 0; });
    for (const QString& name : names) {
        // Neither the device-local tables nor the device's own authority (which a restore keeps as
        // it is here) say a backup is behind: the device's settings grow with what it stamps after
        // a backup, its receipts with each privileged action, and the registry's device list is
        // replaced whole at each roster read (on a device set up in place of a lost one it names
        // the lost devices too).
        if (kDeviceLocalTables.contains(name) || ClinicBackupRestore::kAuthorityTables.contains(name))
            continue;
        const qint64 here = live.value(name);
        // A table missing from the copy is a mismatch only if the live one holds rows: 0 against 0
        // passes, 1 against 0 does not.
        const qint64 there = copy.value(name, 0);
        if (there < here)
            return name + QStringLiteral(": ") + QString::number(here) + QStringLiteral(" here, ")
                + QString::number(there) + QStringLiteral(" in the backup");
    }
    return std::nullopt;
}

// Opens no transaction of its own, so stripDeviceState and verifyBackup can each run it inside
// theirs. The recount turns a delete that left rows behind into an error.
void ClinicBackupService::clearScreeningState(Database& db)
{
    for (const QString& table :
         {QStringLiteral("screening_batch_working_names"), QStringLiteral("screening_batch_delete_progress")}) {
        if (!tableExists(db, table))
            continue;
        db.execute(QStringLiteral("DELETE FROM ") + quoted(table));
        if (countOf(db, table) != 0)
            throw StateError(QStringLiteral("screening_batch_device_state_not_cleared"));
    }
}

void ClinicBackupService::requireEmptyC18Ledger(Database& db)
{
    const QString table = QStringLiteral("dental_c18_approval_receipt_ledger");
    if (!tableExists(db, table))
        return;
    const auto rows = db.query(QStringLiteral("SELECT COUNT(*) AS c FROM dental_c18_approval_receipt_ledger"));
    // The fallback of -1 makes a count that cannot be read as a number fail the test instead of
    // passing as zero.
    if (rows.size() != 1 || rows.front().value(QStringLiteral("c")).toInteger(-1) != 0)
        throw StateError(QStringLiteral("dental_c18_approval_ledger_not_empty"));
}

// Deletes rows for good, so exportClinic runs it on the working copy and not on the live database.
// A single transaction covers all the steps, including the recounts that may throw.
void ClinicBackupService::stripDeviceState(Database& db)
{
    db.transaction([](Database& tx) {
        clearScreeningState(tx);
        for (const QString& table :
             {QStringLiteral("drive_legacy_media_journal"), QStringLiteral("drive_media_index"),
              QStringLiteral("clinical_media_local_publications"), QStringLiteral("drive_outbox"),
              QStringLiteral("sync_queue"), QStringLiteral("upload_queue"), QStringLiteral("sync_drive_watermark")})
            deleteAllRows(tx, table);
        // The watched-folder device state: an empty one, its tables there whatever the copy had.
        ClinicRestoreWatchedFolderState::installEmpty(tx);
        const QString ledger = QStringLiteral("dental_c18_approval_receipt_ledger");
        if (tableExists(tx, ledger)) {
            tx.execute(QStringLiteral("DELETE FROM dental_c18_approval_receipt_ledger"));
            if (countOf(tx, ledger) != 0)
                throw StateError(QStringLiteral("dental_c18_approval_ledger_not_empty"));
        }
    });
}

// Refusals before the working copy is named leave the destination folder untouched. After that, a
// failure is answered with one general message, and only a row-count mismatch returns the counts
// and the table concerned.
ClinicBackupReport ClinicBackupService::exportClinic(const QString& destination, DatabaseFactory& factory,
                                                     QByteArrayView liveKey, const QString& livePath,
                                                     const QString& passphrase, const StepObserver& observer)
{
    if (auto problem = passphraseProblem(passphrase))
        return ClinicBackupReport::refusal(*problem);
    if (!QFileInfo::exists(livePath))
        return ClinicBackupReport::refusal(kNoDatabase);
    const auto note = [&](Step step) {
        if (observer)
            observer(step);
    };

    removeStaleWorkingCopies(destination);
    const QString working = workingName(destination, QStringLiteral(".exporting-"));
    std::shared_ptr<Database> live;
    bool locked = false;
    // The working copy beside the destination is named in the data root first, so that a run
    // killed before its end leaves nothing in the chosen folder past the next start.
    struct Marker {
        // Declared outside the try block, so the destructor runs after the catch handler has
        // deleted the working copy. The marker is therefore withdrawn last on success and on
        // failure alike.
        QString path;
        ~Marker() { ClinicWorkingFileSweep::clearExport(path); }
    } marker;
    try {
        marker.path = ClinicWorkingFileSweep::markExport(QFileInfo(livePath).absolutePath(), destination);
        deleteQuietly(working);
        live = open(factory, livePath, liveKey);
        // The main file is complete only while the write-ahead log is empty. Another connection
        // can write between the checkpoint and BEGIN IMMEDIATE, so the log is looked at again once
        // the lock keeps writers out. If it has content, the lock is released and the checkpoint
        // repeated, three tries in all (attempts 0, 1 and 2).
        for (int attempt = 0;; ++attempt) {
            live->query(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
            live->execute(QStringLiteral("BEGIN IMMEDIATE"));
            locked = true;
            const QFileInfo wal(livePath + QStringLiteral("-wal"));
            if (!wal.exists() || wal.size() == 0)
                break;
            live->execute(QStringLiteral("ROLLBACK"));
            // Cleared before the possible throw, so the catch handler does not roll back a
            // transaction that has already ended.
            locked = false;
            if (attempt == 2)
                throw StateError(QStringLiteral("backup_snapshot_unstable"));
        }
        // Counted under the same lock as the file copy, so the counts and the copied bytes
        // describe the same state. Counting after the release could include rows the copy lacks
        // and produce a false mismatch.
        const QMap<QString, qint64> liveCounts = rowCounts(*live);
        if (!copyFlushed(livePath, working))
            throw StateError(QStringLiteral("backup_copy_failed"));
        // Nothing was written in this transaction; the rollback only releases the lock. Stripping
        // and re-keying then run without holding up the live database.
        live->execute(QStringLiteral("ROLLBACK"));
        locked = false;
        live->close();
        live.reset();
        note(Step::snapshotCopied);

        {
            // The bytes were copied as they were, so the copy still opens with the live key until
            // the re-key below.
            auto copy = open(factory, working, liveKey);
            try {
                stripDeviceState(*copy);
                // Removed rows, and rows deleted earlier in the live file, must not stay in free
                // pages or cells: the re-key copies the rows logically into a new image that
                // replaces the file and cuts it to size (as a vacuum would, whose whole pass over
                // the file it saves), and its temporary data stays in memory.
                QByteArray pass = passphrase.toUtf8();
                SecureBuffer key = SecureBuffer::takeFrom(pass);
                copy->rekey(key.view());
            } catch (...) {
                copy->close();
                throw;
            }
            copy->close();
        }
        note(Step::rekeyed);

        QMap<QString, qint64> copyCounts;
        {
            QByteArray pass = passphrase.toUtf8();
            SecureBuffer key = SecureBuffer::takeFrom(pass);
            // Opening the file afresh with the passphrase proves that the re-keyed file can be
            // read with it, and the counts then come from the file as it will be published.
            auto reopened = open(factory, working, key.view());
            try {
                requireEmptyC18Ledger(*reopened);
                copyCounts = rowCounts(*reopened);
            } catch (...) {
                reopened->close();
                throw;
            }
            reopened->close();
        }
        note(Step::verified);

        if (auto mismatch = describeMismatch(liveCounts, copyCounts)) {
            deleteQuietly(working);
            ClinicBackupReport report;
            report.tableCounts = copyCounts;
            report.mismatch = mismatch;
            report.message = kCopyMismatch;
            return report;
        }
        // One rename over the destination: an earlier backup there stays whole until the new
        // one takes its name.
        if (::rename(QFile::encodeName(working).constData(), QFile::encodeName(destination).constData()) != 0)
            throw StateError(QStringLiteral("backup_rename_failed"));
        // The rename moved only the main file; side files would remain in the destination folder
        // under the working name.
        deleteQuietly(working + QStringLiteral("-wal"));
        deleteQuietly(working + QStringLiteral("-shm"));
        note(Step::published);
        ClinicBackupReport report;
        report.ok = true;
        report.tableCounts = copyCounts;
        report.path = destination;
        return report;
    } catch (...) {
        // The lock flag tells whether a transaction is still open. Errors from the rollback and
        // the close are swallowed so that the working copy is still deleted and a report returned.
        if (locked && live) {
            try {
                live->execute(QStringLiteral("ROLLBACK"));
            } catch (...) {
            }
        }
        if (live) {
            try {
                live->close();
            } catch (...) {
            }
        }
        deleteWithSideFiles(working);
        return ClinicBackupReport::refusal(kExportFailed);
    }
}

const QString ClinicBackupService::kEmptyFile = QStringLiteral("This file is empty.");
const QString ClinicBackupService::kNotHalvyraBackup = QStringLiteral("This is not a Halvyra backup.");

// A cheap test made before any key is tried: 511 bytes are refused, 512 pass, and passing says
// nothing about the content. A missing path also has size 0 and would be called empty, which is
// why verifyBackup checks that the file exists first.
std::optional<QString> ClinicBackupService::fileShapeProblem(const QString& path)
{
    const qint64 size = QFileInfo(path).size();
    if (size == 0)
        return kEmptyFile;
    // An encrypted clinic database is at least one page of the smallest page size.
    if (size < 512)
        return kNotHalvyraBackup;
    return std::nullopt;
}

// The early checks give a specific message while nothing has been written yet. Later errors,
// including a live database that cannot be opened, end in the same "could not be opened" refusal.
ClinicBackupReport ClinicBackupService::verifyBackup(const QString& backupPath, DatabaseFactory& factory,
                                                     QByteArrayView liveKey, const QString& livePath,
                                                     const QString& passphrase, const QStringList& clinicTenants)
{
    if (!QFileInfo(backupPath).isFile())
        return ClinicBackupReport::refusal(kNotFound);
    if (isPlainSqlite(backupPath))
        return ClinicBackupReport::refusal(kNotEncrypted);
    if (const auto problem = fileShapeProblem(backupPath))
        return ClinicBackupReport::refusal(*problem);
    // The work is done on a copy because clearing the screening tables writes to the database; the
    // user's backup file is only read.
    const QString scratch = workingName(backupPath, QStringLiteral(".verifying-"));
    ClinicBackupReport report;
    try {
        deleteQuietly(scratch);
        if (!copyFlushed(backupPath, scratch))
            throw StateError(QStringLiteral("backup_copy_failed"));
        QMap<QString, qint64> backupCounts;
        bool otherClinic = false;
        {
            QByteArray pass = passphrase.toUtf8();
            SecureBuffer key = SecureBuffer::takeFrom(pass);
            auto copy = open(factory, scratch, key.view());
            try {
                copy->transaction([](Database& tx) { clearScreeningState(tx); });
                requireEmptyC18Ledger(*copy);
                backupCounts = rowCounts(*copy);
                // An empty tenant list switches this check off. Otherwise one shared namespace is
                // enough: a backup naming a and b matches a clinic with b and c. A backup that
                // names no accepted namespace counts as another clinic's, since none_of is true
                // for an empty list.
                if (!clinicTenants.isEmpty()) {
                    const QStringList theirs = ClinicBackupRestore::readTenantNamespaces(*copy);
                    otherClinic = std::none_of(theirs.cbegin(), theirs.cend(),
                                               [&](const QString& ns) { return clinicTenants.contains(ns); });
                }
                // Every page of every table and index is read (and so authenticated) and every
                // record checked against its indexes: the counts alone read only the pages the
                // cheapest count needs.
                if (copy->queryValue(QStringLiteral("PRAGMA integrity_check")).toText() != QLatin1String("ok"))
                    throw FormatError(QStringLiteral("backup_integrity_failed"));
            } catch (...) {
                copy->close();
                throw;
            }
            copy->close();
        }
        QMap<QString, qint64> liveCounts;
        // No live path, or another clinic's backup: nothing to compare with.
        if (!otherClinic && !livePath.isEmpty() && QFileInfo::exists(livePath)) {
            // Opened read-only, since verification needs nothing from the live database but its
            // counts.
            auto live = open(factory, livePath, liveKey, true);
            try {
                liveCounts = rowCounts(*live);
            } catch (...) {
                live->close();
                throw;
            }
            live->close();
        }
        report.tableCounts = backupCounts;
        if (!liveCounts.isEmpty())
            report.mismatch = describeMismatch(liveCounts, backupCounts);
        // With no live counts there is no mismatch, and ok is true. The same holds for another
        // clinic's backup, whose comparison was skipped, so a caller has to look at otherClinic as
        // well as ok.
        report.ok = !report.mismatch.has_value();
        report.otherClinic = otherClinic;
        if (!report.ok)
            report.message = kOlder;
    } catch (...) {
        report = ClinicBackupReport::refusal(kCannotOpen);
    }
    // Reached after success and failure alike, because the handler above lets no exception
    // through.
    deleteWithSideFiles(scratch);
    return report;
}
