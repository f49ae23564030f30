#include "restore_test_clinic.h"

#include "services/backup/clinic_backup_restore.h"
#include "services/local_db/clinic_restore_in_progress_exception.h"
#include "services/local_db/clinic_storage_capacity.h"
#include "services/local_db/local_db_clinic_restore.h"
#include "services/local_db/local_db_restore_authorization.h"
#include "services/local_db/local_db_restore_source.h"
#include "services/security/privileged_guard_rig.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

// The passphrase restore end to end on a clinic composed as the program composes it: the grant,
// the staging, the journaled swap, the merge of this device's state, the validated reopen; and
// every bad input refused with the live clinic unchanged.
using namespace restoretest;

namespace {
// The search projections a reopen rebuilds from the records.
const QStringList kDerived{QStringLiteral("clinical_search"), QStringLiteral("patients_search")};

// The clinic's patient records (what a refused restore must leave as they were).
QStringList records(RestoreTestClinic& clinic)
{
    QStringList out;
    for (const QString& line : clinicTableDump(*clinic.db().database(), kDrawnSettings, kDerived))
        if (line.startsWith(QLatin1String("patients|")))
            out.append(line);
    return out;
}

template <class F>
QString codeOf(F&& f)
{
    try {
        f();
    } catch (const PrivilegedActionDenied& e) {
        return e.denialCode();
    } catch (const HalvyraError& e) {
        return QString::fromLatin1(e.typeName()) + QLatin1Char(':') + e.code();
    }
    return QStringLiteral("<none>");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class ClinicRestore : public ::testing::Test {
protected:
    void SetUp() override
    {
        clinic = std::make_unique<RestoreTestClinic>(dir.path() + QStringLiteral("/device"));
        clinic->addPatients(0, 30);
        backup = dir.path() + QStringLiteral("/clinic.hvdb");
        ASSERT_TRUE(clinic->backupTo(backup).ok);
        clinic->addPatients(30, 5);
        rig.arm();
        restores = std::make_unique<LocalDbClinicRestore>(clinic->db(), clinic->roster);
    }
    void TearDown() override
    {
        LocalDbRestoreSource::setCopyChunkObserver({});
        ClinicStorageCapacity::setProbe({});
        restores.reset();
        clinic.reset();
    }
    LocalDbRestoreAuthorization authorize(const QString& path)
    {
        const auto source = LocalDbRestoreSource::capture(path);
        PrivilegedActionGrant grant = rig.guard.authorize(HighRiskActionKind::restoreSnapshot, source->authorizationDigest(),
                                                          QStringLiteral("file_restore"), QStringLiteral("clinic"));
        return LocalDbRestoreAuthorization::fromGrant(path, std::move(grant), source, rig.guard);
    }
    ClinicBackupReport restore(const QString& path, const QString& passphrase = kPassphrase)
    {
        LocalDbRestoreAuthorization authorization = authorize(path);
        return restores->restoreClinicFromBackup(path, authorization, passphrase);
    }
    // A copy of the backup changed under its passphrase.
    QString alteredBackup(const QString& name, const QString& sql)
    {
        const QString path = dir.path() + QLatin1Char('/') + name;
        QFile::copy(backup, path);
        QByteArray pass = kPassphrase.toUtf8();
        auto db = ClinicBackupService::_open(*clinic->factory, path, pass);
        db->executeScript(sql);
        db->close();
        return path;
    }

    QTemporaryDir dir;
    guardtest::Rig rig;
    std::unique_ptr<RestoreTestClinic> clinic;
    std::unique_ptr<LocalDbClinicRestore> restores;
    QString backup;
};
}  // namespace

TEST_F(ClinicRestore, TheBackupComesBackUnderThisDevicesIdentity)
{
    const QString deviceId = clinic->db().getDeviceId();
    clinic->db().saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    const ClinicBackupReport report = restore(backup);
    ASSERT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 30);
    EXPECT_EQ(clinic->db().getDeviceId(), deviceId);
    EXPECT_EQ(clinic->db().getSetting(QStringLiteral("local_data_tenant_namespace")), kNamespace);
    EXPECT_EQ(clinic->db().getSetting(QStringLiteral("is_admin")), QStringLiteral("true"));
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE key IN ('clinic_code', 'unlock_code')")), 0);
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM sync_entity_state")), 0);
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox")), 0);
    EXPECT_FALSE(QFile::exists(clinic->livePath() + QStringLiteral(".restore-pending")));
    ASSERT_TRUE(report.path.has_value());
    {
        SecureBuffer key = clinic->key();
        auto kept = ClinicBackupService::_open(*clinic->factory, *report.path, key.view(), true);
        EXPECT_EQ(kept->queryValue(QStringLiteral("SELECT COUNT(*) FROM patients")).toInteger(), 35);
        kept->close();
    }
    // The grant was spent: the same authorization cannot run a second restore.
    LocalDbRestoreAuthorization again = authorize(backup);
    (void)restores->restoreClinicFromBackup(backup, again, kPassphrase);
    EXPECT_EQ(codeOf([&] { (void)restores->restoreClinicFromBackup(backup, again, kPassphrase); }), "grant_invalid");
}

TEST_F(ClinicRestore, BadInputsAreRefusedAndTheLiveClinicIsUnchanged)
{
    const QString plain = dir.path() + QStringLiteral("/plain.hvdb");
    {
        DatabaseOpenOptions o;
        o.singleInstance = false;
        auto db = clinic->factory->open(plain, std::move(o));
        db->executeScript(QStringLiteral("CREATE TABLE patients (id INTEGER);"));
        db->close();
    }
    const QString foreign = alteredBackup(QStringLiteral("foreign.hvdb"),
                                          QStringLiteral("UPDATE device_settings SET value = "
                                                         "'9d1b7e3a-0c4f-4a2b-8e6d-5f3a1c7b9e20' WHERE key = "
                                                         "'local_data_tenant_namespace';"));
    QStringList emptying;
    {
        QByteArray pass = kPassphrase.toUtf8();
        auto db = ClinicBackupService::_open(*clinic->factory, backup, pass, true);
        for (const QString& t : db->tableNames())
            if (!ClinicBackupRestore::kAuthorityTables.contains(t) && !ClinicBackupService::kDeviceLocalTables.contains(t)
                && !t.startsWith(QLatin1String("clinical_search")) && !t.startsWith(QLatin1String("patients_search")))
                emptying.append(QStringLiteral("DELETE FROM \"%1\";").arg(t));
        db->close();
    }
    const QString empty = alteredBackup(QStringLiteral("empty.hvdb"), emptying.join(QString()));
    const QString archive = dir.path() + QStringLiteral("/archive.hvbackup");
    writeFile(archive, QByteArray("\0\0\0\x8cHVBFUL02", 12) + QByteArray(200, 'k'));

    struct Case {
        const char* name;
        QString path;
        QString passphrase;
        const char* message;
    };
    const Case cases[] = {
        {"plain SQLite", plain, kPassphrase, "That file is not encrypted. It is not a Halvyra backup."},
        {"another tenant", foreign, kPassphrase, "That backup belongs to a different clinic tenant, so nothing was restored."},
        {"no clinical records", empty, kPassphrase,
         "That backup contains no clinical records. Restoring it would replace this clinic with an empty one, so nothing "
         "was changed."},
        {"wrong passphrase", backup, QStringLiteral("not the passphrase at all"),
         "That backup could not be restored, and nothing on this device was changed. The passphrase may be wrong, or the "
         "file may be damaged."},
        {"full archive", archive, kPassphrase, nullptr},
    };
    const QStringList before = records(*clinic);
    for (const Case& c : cases) {
        const ClinicBackupReport report = restore(c.path, c.passphrase);
        EXPECT_FALSE(report.ok) << c.name;
        EXPECT_EQ(report.message.value_or(QString()),
                  c.message ? QString::fromUtf8(c.message) : LocalDbClinicRestore::kFullArchiveUnavailable)
            << c.name;
        EXPECT_EQ(records(*clinic), before) << c.name;
        EXPECT_FALSE(QFile::exists(clinic->livePath() + QStringLiteral(".restore-pending"))) << c.name;
    }
    // A live clinic that holds rows only the later merges would carry refuses too.
    clinic->db().database()->execute(
        QStringLiteral("INSERT INTO patient_erasure_barriers (tenant_namespace, patient_id, erased_at, version, "
                       "source_device_id, event_id) VALUES (?, 'P-1', '2026-05-01T06:00:00.000000Z', 'v1', 'd', 'e')"),
        {kNamespace});
    const QStringList protectedBefore = records(*clinic);
    EXPECT_EQ(restore(backup).message, ClinicBackupRestore::kMergeProtected);
    EXPECT_EQ(records(*clinic), protectedBefore);
}

TEST_F(ClinicRestore, AChangedOrLinkedSourceAndAFullDiskStopBeforeTheGrantIsOfAnyUse)
{
    const QStringList before = records(*clinic);
    {
        LocalDbRestoreAuthorization authorization = authorize(backup);
        QFile f(backup);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek(f.size() - 10);
        const QByteArray tail = f.read(10);
        f.seek(f.size() - 10);
        f.write(QByteArray(10, 'x') == tail ? QByteArray(10, 'y') : QByteArray(10, 'x'));
        f.close();
        struct timespec times[2] = {{0, UTIME_NOW}, {1'600'000'000, 0}};
        ::utimensat(AT_FDCWD, QFile::encodeName(backup).constData(), times, 0);
        EXPECT_EQ(codeOf([&] { (void)restores->restoreClinicFromBackup(backup, authorization, kPassphrase); }),
                  "restore_source_identity_changed");
    }
    ASSERT_TRUE(clinic->backupTo(backup).ok);
    {
        // An authorization for one path does not serve another.
        LocalDbRestoreAuthorization authorization = authorize(backup);
        const QString other = dir.path() + QStringLiteral("/other.hvdb");
        QFile::copy(backup, other);
        EXPECT_EQ(codeOf([&] { (void)restores->restoreClinicFromBackup(other, authorization, kPassphrase); }),
                  "restore_authorization_mismatch");
    }
    {
        LocalDbRestoreAuthorization authorization = authorize(backup);
        const qint64 size = QFileInfo(backup).size();
        ClinicStorageCapacity::setProbe([size](const QString&) { return std::optional<qint64>(size - 1); });
        const ClinicBackupReport report = restores->restoreClinicFromBackup(backup, authorization, kPassphrase);
        EXPECT_EQ(report.message, LocalDbClinicRestore::kNoSpace);
        ClinicStorageCapacity::setProbe({});
    }
    EXPECT_EQ(records(*clinic), before);
}

TEST_F(ClinicRestore, AStagingSlowerThanTheGrantStillCompletes)
{
    // Every chunk the restore's copies write takes 40 s of the guard's clock: the grant (30 s)
    // would be long gone by the end of staging, but it was spent before it.
    int chunks = 0;
    LocalDbRestoreSource::setCopyChunkObserver([&](qint64) {
        ++chunks;
        rig.clock.set(rig.clock.now().plusSeconds(40));
    });
    const ClinicBackupReport report = restore(backup);
    EXPECT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
    EXPECT_GE(chunks, 2);
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 30);
}

TEST_F(ClinicRestore, OneRestoreAtATime)
{
    LocalDbRestoreAuthorization second = authorize(backup);
    QString inner;
    LocalDbRestoreSource::setCopyChunkObserver([&](qint64) {
        if (inner.isEmpty())
            inner = codeOf([&] { (void)restores->restoreClinicFromBackup(backup, second, kPassphrase); });
    });
    EXPECT_TRUE(restore(backup).ok);
    EXPECT_EQ(inner, QStringLiteral("ClinicRestoreInProgressException:") + ClinicRestoreInProgressException().code());
}
