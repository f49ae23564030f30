#pragma once

#include "runtime/secure_buffer.h"
#include "services/backup/clinic_backup_report.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class Database;
class DatabaseFactory;

// The passphrase backup (".hvdb"): the clinic database copied at one stable moment (WAL
// checkpointed and the write lock held while the rows are counted and the file copied),
// emptied of this device's own state, vacuumed so that removed rows do not stay in free
// pages, re-keyed to the user's passphrase, reopened and compared row for row with the
// live counts, and then renamed over the destination in one step. Verification works on
// a scratch copy and writes nothing else. Every expected failure is a report.
class ClinicBackupService {
public:
    static const QStringList kDeviceLocalTables;  // the 27 tables comparisons skip
    // Named steps of an export, reported to an observer (tests stop a child process there).
    enum class Step { snapshotCopied, rekeyed, verified, published };
    using StepObserver = std::function<void(Step)>;

    static std::optional<QString> passphraseProblem(const QString& passphrase);
    // The refusals that name what is wrong with the chosen file itself.
    static const QString kEmptyFile;         // "This file is empty."
    static const QString kNotHalvyraBackup;  // "This is not a Halvyra backup."
    // kEmptyFile for a file of 0 bytes, kNotHalvyraBackup for one too short to be a backup.
    static std::optional<QString> fileShapeProblem(const QString& path);

    static ClinicBackupReport exportClinic(const QString& destination, DatabaseFactory& factory,
                                           QByteArrayView liveKey, const QString& livePath,
                                           const QString& passphrase, const StepObserver& observer = {});
    // `clinicTenants`: the tenant namespaces of the clinic on this device (none: not asked). A
    // backup whose own namespaces are none of them is another clinic's: it is checked whole, is
    // not compared with this clinic, and the report says whose it is (otherClinic).
    static ClinicBackupReport verifyBackup(const QString& backupPath, DatabaseFactory& factory,
                                           QByteArrayView liveKey, const QString& livePath,
                                           const QString& passphrase, const QStringList& clinicTenants = {});

    static std::optional<QString> describeMismatch(const QMap<QString, qint64>& live,
                                                   const QMap<QString, qint64>& copy);
    static QMap<QString, qint64> rowCounts(Database& db);
    // A connection of its own keyed with the text (a passphrase or the device key).
    static std::shared_ptr<Database> open(DatabaseFactory& factory, const QString& path, QByteArrayView key,
                                           bool readOnly = false);
    static void deleteQuietly(const QString& path);
    static bool isPlainSqlite(const QString& path);
    // "<path><infix><ms>-<uuid>.tmp"
    static QString workingName(const QString& path, const QString& infix);
    // Removes the working copies ("<destination>.exporting-<ms>-<uuid>.tmp" and their side files)
    // that an export to this destination left when it was stopped before its rename, so that no
    // stray copy of the clinic stays beside the backup. Only copies begun before `beganBeforeMs`
    // are removed (by default when this process started: one begun since may still be in use).
    // Answers how many files went.
    static int removeStaleWorkingCopies(const QString& destination, qint64 beganBeforeMs = loadedAtMs());
    static qint64 loadedAtMs();

    // The removal of this device's state from a copy (one transaction); StateError with
    // "screening_batch_device_state_not_cleared" or "dental_c18_approval_ledger_not_empty".
    static void stripDeviceState(Database& db);
    static void clearScreeningState(Database& db);
    static void requireEmptyC18Ledger(Database& db);
};
