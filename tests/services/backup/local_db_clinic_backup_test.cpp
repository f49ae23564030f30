#include "services/local_db/restore_test_clinic.h"

#include "services/backup/clinic_full_backup_exporter.h"
#include "services/backup/local_db_clinic_backup.h"
#include "services/security/clinical_canonical_database_export_authorization.h"
#include "services/sensitive_memory_cache_registry.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// The full export of the clinic database service ends when the authority it was granted under
// ends, and only then.
using namespace restoretest;

namespace {

class Granted final : public ClinicalCanonicalDatabaseExportAuthorization {
public:
    void consume() override {}
};

}  // namespace

// The access gate stops the program's runtime at the start of every pass, every few minutes and
// whenever the program comes back to the front, and the sensitive caches are cleared with it
// while the device stays what it was: a full backup that takes longer than that still
// completes. Once the device is no longer authorised, or no longer an administrator, it stops.
TEST(LocalDbClinicFullExport, GoesOnAcrossTheGatesRoutinePassesAndStopsWhenTheDevicesStandingEnds)
{
    QTemporaryDir dir;
    RestoreTestClinic clinic(dir.path() + QStringLiteral("/device"));
    clinic.addPatients(0, 20);
    for (int i = 0; i < 4; ++i)
        clinic.setPhoto(QStringLiteral("P-%1").arg(i), QByteArray(300'000 + i, char('a' + i)));
    DatabaseFactory::installShared(clinic.factory);  // as the program's composition does
    struct Uninstall {
        ~Uninstall() { DatabaseFactory::installShared(nullptr); }
    } uninstall;
    LocalDbClinicBackup backups(clinic.db());

    struct Row {
        const char* what;
        std::function<void()> midway;  // run once the archive's second frame is written
        bool completes;
    };
    const Row rows[] = {
        {"a gate pass clears the sensitive caches", [] { SensitiveMemoryCacheRegistry::clearAll(); }, true},
        {"two passes, the device still the clinic's administrator",
         [&] {
             SensitiveMemoryCacheRegistry::clearAll();
             clinic.db().setAuthorized(true);
             SensitiveMemoryCacheRegistry::clearAll();
         },
         true},
        {"the device is no longer authorised", [&] { clinic.db().setAuthorized(false); }, false},
        {"the device is no longer an administrator",
         [&] {
             SensitiveMemoryCacheRegistry::clearAll();
             clinic.db().saveSetting(QStringLiteral("is_admin"), QStringLiteral("false"));
         },
         false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        clinic.db().saveSetting(QStringLiteral("is_authorized"), QStringLiteral("true"));
        clinic.db().saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
        const QString destination = dir.path() + QStringLiteral("/clinic-%1.hvbackup").arg(++n);
        Granted granted;
        const ClinicFullBackupExportReport report =
            backups.exportFullClinicTo(destination, granted, kPassphrase, [&row](ClinicFullBackupExporter::Inputs& in) {
                auto frames = std::make_shared<std::atomic<int>>(0);
                in.onStep = [frames, midway = row.midway](ClinicFullBackupExporter::Step step, quint64) {
                    if (step == ClinicFullBackupExporter::Step::frameWritten && ++*frames == 2)
                        midway();
                };
            });
        EXPECT_EQ(report.ok, row.completes) << report.message.value_or(QString()).toStdString();
        EXPECT_EQ(QFileInfo::exists(destination), row.completes);
        if (row.completes) {
            EXPECT_EQ(report.mediaFileCount, 4);
            EXPECT_TRUE(backups.verifyClinicBackup(destination, true, kPassphrase).ok);
        }
    }
}
