/*
 * Registers the settings tiles for backing up, checking and restoring. Each registry entry is a
 * builder that makes its tile from the page's present state, and a tap passes a Host made by
 * hostOf() and the shared environment to the matching ClinicBackupActions function. The page's
 * backupBusy flag is the shared state: actions set it through the Host, and while it is set the
 * tiles are built disabled and taps are ignored.
 */
#include "screens/backup/backup_settings_tiles.h"

#include "screens/backup/clinic_backup_actions.h"
#include "screens/settings/settings_screen.h"
#include "screens/settings/settings_tile_registry.h"
#include "widgets/clinical/clinical_status_chip.h"

namespace {
// The callbacks hold a QPointer, because an action may outlast the page. Once the page is deleted,
// status and busy changes are dropped and isBusy answers false.
ClinicBackupActions::Host hostOf(SettingsScreen* page)
{
    QPointer<SettingsScreen> self(page);
    ClinicBackupActions::Host host;
    host.page = page;
    host.showStatus = [self](const QString& text, ClinicalStatusTone tone) {
        if (self)
            self->showStatus(text, tone);
    };
    host.isBusy = [self] { return self && self->state().backupBusy; };
    host.setBusy = [self](bool busy) {
        if (self)
            self->setBackupBusy(busy);
    };
    return host;
}

using Action = void (*)(const ClinicBackupActions::Host&, const BackupScreensEnvironment&);

// Returns a builder that owns copies of its texts and a share of the environment, so it can be
// called again for each rebuild of the page.
std::function<QWidget*(const SettingsTileContext&)> tile(const QString& title, const QString& text, ClinicalIcon icon,
                                                        Action action, bool showsWorking,
                                                        std::shared_ptr<const BackupScreensEnvironment> env)
{
    return [title, text, icon, action, showsWorking, env](const SettingsTileContext& c) -> QWidget* {
        SettingsScreen* page = c.page;
        if (!page)
            return nullptr;
        QPointer<SettingsScreen> self(page);
        // A snapshot for this build of the tile; a later change of the flag shows only when the
        // tile is built again.
        const bool busy = page->state().backupBusy;
        QWidget* chip = nullptr;
        // Just the export tile asks for the chip. During a backup action the other tiles are
        // disabled without one.
        if (busy && showsWorking) {
            auto* working = new ClinicalStatusChip(QStringLiteral("Working"), ClinicalStatusTone::info);
            working->setIcon(ClinicalIcon::hourglass);
            chip = working;
        }
        // The text goes before the title here, the reverse of tile()'s own order; both are
        // strings, so a swap would compile unnoticed.
        QWidget* built = page->buildSettingTile(text, icon, title,
                                                [self, action, env] {
                                                    // Tests the live flag again, since an action may
                                                    // have started after this tile was built, and the
                                                    // page may be gone.
                                                    if (self && !self->state().backupBusy)
                                                        action(hostOf(self), *env);
                                                },
                                                chip);
        built->setEnabled(!busy);
        return built;
    };
}
}  // namespace

void BackupSettingsTiles::install(SettingsTileRegistry& tiles, std::shared_ptr<const BackupScreensEnvironment> environment)
{
    // A null environment is replaced by one with empty callbacks, so that dereferencing env in the
    // tap handler stays valid.
    if (!environment)
        environment = std::make_shared<const BackupScreensEnvironment>();
    tiles.fill(QStringLiteral("backup-to-file"),
               tile(QStringLiteral("Back up this clinic to a file"),
                    QStringLiteral("Saves database records and referenced patient photos, scans and documents in one "
                                   "encrypted file. Files must be available on this device. Nothing is uploaded."),
                    ClinicalIcon::save, &ClinicBackupActions::exportClinicToFile, true, environment));
    tiles.fill(QStringLiteral("check-backup"),
               tile(QStringLiteral("Check a backup file"),
                    QStringLiteral("Checks encrypted database records and any media included in a backup. Older "
                                   "database-only backups do not contain photos, scans or document files."),
                    ClinicalIcon::taskAlt, &ClinicBackupActions::verifyClinicBackup, false, environment));
    // The three entries share one environment object and differ in key, wording, icon, action and
    // the chip flag.
    tiles.fill(QStringLiteral("restore-backup"),
               tile(QStringLiteral("Restore this clinic from a file"),
                    QStringLiteral("Restores database records and the media included in a backup. The previous "
                                   "database and replaced media are retained for recovery. Older database-only "
                                   "backups restore records only."),
                    ClinicalIcon::download, &ClinicBackupActions::restoreClinicFromFile, false, environment));
}
