/*
 * Builds the settings tile for rotating the clinic key and runs the rotation behind a
 * confirmation. A tap leads to confirmAndRotate, which asks through the settings page, starts the
 * port's rotation as a task and turns the outcome into a status on that page. The page may close
 * at any point between these steps, so the closures hold it by QPointer and test it again, while
 * the port is copied into them.
 */
#include "screens/settings/clinic_key_rotation_tile.h"

#include "runtime/ui_task.h"
#include "screens/settings/settings_screen.h"
#include "screens/settings/settings_tile_registry.h"
#include "services/security/epoch_roster_changed.h"
#include "services/security/epoch_rotation_in_progress.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <QPointer>

void ClinicKeyRotationTile::confirmAndRotate(SettingsScreen* page, const DeviceRosterPort& port, const QString& message,
                                             const QString& question)
{
    // Covers a page that closed before the tap was handled, as well as a port that offers no
    // rotation; both end without a message.
    if (!page || !port.rotateClinicKey)
        return;
    QPointer<SettingsScreen> self(page);
    page->confirmAction(QStringLiteral("Rotate key"), message, question, [self, port] {
        if (!self)
            return;
        // The work closure holds only the port and never touches the page. The page is used again
        // in the completion closure, after another test.
        UiTask::run(
            self.data(), [port] { return port.rotateClinicKey(); },
            [self](UiTask::Outcome<std::int64_t> outcome) {
                if (!self)
                    return;
                if (outcome.ok()) {
                    // A returned value of 4 reads "Clinic key rotated to generation 4". The
                    // settings are reloaded only after a success.
                    self->showStatus(QStringLiteral("Clinic key rotated to generation ") + QString::number(*outcome.value)
                                         + QStringLiteral(". Other devices pick it up automatically the next time they sync."),
                                     ClinicalStatusTone::success);
                    self->loadSettings();
                    return;
                }
                try {
                    // Rethrown so that the failure can be sorted by its type. The two known cases
                    // get their own text, and the catch-all, which must stay last, passes the
                    // stored exception to the page.
                    std::rethrow_exception(outcome.failure);
                } catch (const EpochRotationInProgress&) {
                    self->showStatus(QStringLiteral("A rotation is already running — wait for it to finish."),
                                     ClinicalStatusTone::danger);
                } catch (const EpochRosterChanged&) {
                    self->showStatus(QStringLiteral("The device roster changed while the rotation was in flight. "
                                                    "Nothing was changed — start the rotation again."),
                                     ClinicalStatusTone::danger);
                } catch (...) {
                    self->showCeremonyFailure(outcome.failure, QStringLiteral("rotate the clinic key"));
                }
            });
    });
}

QWidget* ClinicKeyRotationTile::build(const SettingsTileContext& context, DeviceRosterPort port)
{
    SettingsScreen* page = context.page;
    // Returns null when the rotation is not available, so the caller has to accept that there may
    // be no tile.
    if (!page || !port.rotateClinicKey)
        return nullptr;
    QPointer<SettingsScreen> self(page);
    QWidget* tile = page->buildSettingTile(
        QStringLiteral("Create a new clinic key and seal it to every authorized device and the recovery kit. Do this after "
                       "revoking a device."),
        ClinicalIcon::sync, QStringLiteral("Rotate clinic key"), [self, port] {
            // data() gives null once the page is gone, which confirmAndRotate accepts and ignores.
            confirmAndRotate(self.data(), port,
                             QStringLiteral("A new clinic key is created and sealed to every authorized device and the "
                                            "recovery kit. Do this after revoking a device, so the removed device cannot "
                                            "read anything new.\n\nYou will confirm twice with your screen lock."),
                             QStringLiteral("Rotate the clinic key?"));
        });
    tile->setObjectName(QStringLiteral("settings-tile-rotate-clinic-key"));
    return tile;
}
