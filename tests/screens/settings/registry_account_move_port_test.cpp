// The Settings page's clinic account move over the program's port, against the registry
// stand-in on 127.0.0.1: prepared with the person's confirmation, left unfinished when the
// program stopped before the claim, found again at the next start and finished there.

#include "support/registry_test_clinic.h"
#include "runtime/state_error.h"
#include "screens/settings/registry_account_move_port.h"
#include "screens/settings/settings_account_move.h"
#include "services/registry/default_registry_drive_rebind_coordinator.h"

#include <gtest/gtest.h>

#include <QHash>
#include <mutex>

using namespace registrytest;

namespace {
const QString kNewSubject = QStringLiteral("104000000000000000777");
const QString kNewEmail = QStringLiteral("new.clinic@example.in");

// This device's settings store, as the page reads and writes it.
struct Settings {
    std::mutex mutex;
    QHash<QString, QString> values;
    SettingsAccountMove::Settings access()
    {
        // A key that was never written gives no value rather than an empty string. Both functions
        // capture this store, which must outlive every move made with them, and both take the
        // lock.
        return {[this](const QString& key) -> std::optional<QString> {
                    std::lock_guard lock(mutex);
                    return values.contains(key) ? std::optional<QString>(values.value(key)) : std::nullopt;
                },
                [this](const QString& key, const QString& value) {
                    std::lock_guard lock(mutex);
                    values.insert(key, value);
                }};
    }
};

struct Wired {
    // Declared before the installation, which is built on a reference to it and so has to be
    // destroyed first.
    Registry registry;
    Installation a{registry};
    Settings settings;
    int signIns = 0;
    bool stopAtSignIn = false;
    bool consent = true;

    // Joined with the bootstrap, this device may administer the clinic; the second device of the
    // refusal test joins without it and is turned away.
    Wired() { a.join(QStringLiteral("Reception"), kBootstrap); }

    std::shared_ptr<SettingsAccountMove::Port> port(Installation& device)
    {
        RegistryAccountMovePort::Sources s;
        RegistryAdministrationServices* admin = &device.admin;
        // The services belong to the installation, so the shared pointer gets a deleter that does
        // nothing. An ordinary one would delete a member of another object.
        s.administration = [admin] { return std::shared_ptr<RegistryAdministrationServices>(admin, [](auto*) {}); };
        s.signOut = [this] { registry.signOut(); };
        s.signIn = [this] {
            // Counted before the stop, so an attempt that ends in the exception is counted as
            // well.
            ++signIns;
            // The program stopped here (the person closed it at the browser).
            if (stopAtSignIn)
                throw StateError(QStringLiteral("stopped"));
            registry.signInAs(kNewSubject, kNewEmail);
        };
        // Read when the port asks, not when it is built, so a test can withdraw consent from a
        // port already in use.
        s.driveConsent = [this] { return consent; };
        return std::make_shared<RegistryAccountMovePort>(std::move(s));
    }
};
}  // namespace

TEST(RegistryAccountMovePort, AMoveLeftBeforeTheClaimIsFinishedAtTheNextStart)
{
    Wired w;
    w.stopAtSignIn = true;
    std::optional<PendingDriveRebind> recorded;
    {
        // The inner scope ends this object before the next start is played. Only the settings
        // store and the registry carry anything over.
        SettingsAccountMove move(w.port(w.a), w.settings.access());
        const SettingsAccountMove::Message m = move.move(kNewEmail, &recorded);
        EXPECT_EQ(m.tone, ClinicalStatusTone::danger);
        EXPECT_TRUE(m.text.startsWith(QStringLiteral("Could not finish the account move: "))) << m.text.toStdString();
    }
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->expectedEmail, kNewEmail);
    // Prepared but not claimed: the move is on record, no claim reached the registry, and the
    // clinic still has its first account binding.
    EXPECT_EQ(w.registry.server.rpcCount(QStringLiteral("registry_v2_claim_drive_rebind")), 0);
    EXPECT_EQ(w.registry.server.clinicGoogleBindingGeneration(kClinic), 1);

    // The next start reads the move back and finishes it.
    w.stopAtSignIn = false;
    // A new object over the same settings, so the pending move it reports can only have been read
    // from the store.
    SettingsAccountMove again(w.port(w.a), w.settings.access());
    const std::optional<PendingDriveRebind> pending = again.pending();
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending, *recorded);
    bool finished = false;
    const SettingsAccountMove::Message done = again.finish(*pending, &finished);
    EXPECT_TRUE(finished);
    EXPECT_EQ(done.tone, ClinicalStatusTone::success);
    EXPECT_TRUE(done.text.startsWith(QStringLiteral("Clinic moved to new.clinic@example.in. "))) << done.text.toStdString();
    // The finished move is cleared from the store, otherwise each start would offer it again. The
    // binding generation goes from 1 to 2 with the one claim.
    EXPECT_FALSE(again.pending());
    EXPECT_EQ(w.registry.server.clinicSettings(kClinic).googleEmail, kNewEmail);
    EXPECT_EQ(w.registry.server.clinicGoogleBindingGeneration(kClinic), 2);
}

TEST(RegistryAccountMovePort, RefusalsReadAsTheirSentencesAndLeaveNoMove)
{
    // The second device is approved and its session refreshed before it tries, so its refusal is
    // about its role and not about a pending registration.
    Wired w;
    Installation b(w.registry);
    b.join(QStringLiteral("Dental chair 2"));
    (void)w.a.admin.approval->approvePendingDevice(b.deviceId);
    (void)b.setup.refreshAuthorizedSession();

    // A staff device: nothing is prepared, nothing recorded.
    SettingsAccountMove staff(w.port(b), w.settings.access());
    std::optional<PendingDriveRebind> recorded;
    EXPECT_EQ(staff.move(kNewEmail, &recorded).text,
              QStringLiteral("Could not prepare the account move: this device is not an administrator of the clinic"));
    EXPECT_FALSE(recorded);

    // The clinic's own account, and a cancelled confirmation.
    SettingsAccountMove admin(w.port(w.a), w.settings.access());
    EXPECT_EQ(admin.move(QStringLiteral("clinic@example.in"), &recorded).text,
              QStringLiteral("Could not prepare the account move: this clinic is already on that Google account — there "
                             "is nothing to move"));
    // The next confirmation answers as cancelled. It is reset straight after the attempt so that
    // the last move can be confirmed.
    w.a.device->refuse = DeviceUserPresenceOutcome::cancelled;
    const SettingsAccountMove::Message cancelled = admin.move(kNewEmail, &recorded);
    w.a.device->refuse.reset();
    EXPECT_EQ(cancelled.text, QStringLiteral("Cancelled at the confirmation prompt — nothing was changed."));
    EXPECT_FALSE(recorded);
    EXPECT_EQ(w.signIns, 0);
    // Of the three refused attempts just one got as far as the registry's prepare call, and none
    // reached a sign-in.
    EXPECT_EQ(w.registry.server.rpcCount(QStringLiteral("registry_v2_prepare_drive_rebind")), 1);

    // Without Drive consent afterwards the move still stands, with the warning.
    w.consent = false;
    const SettingsAccountMove::Message moved = admin.move(kNewEmail, &recorded);
    EXPECT_EQ(moved.tone, ClinicalStatusTone::warning);
    EXPECT_TRUE(moved.text.startsWith(QStringLiteral("Clinic moved to new.clinic@example.in, and other devices"))) << moved.text.toStdString();
    // The warning does not leave a move to finish: the claim went through, so nothing is recorded
    // as pending.
    EXPECT_FALSE(recorded);

    // A port with no registry wired.
    RegistryAccountMovePort none(RegistryAccountMovePort::Sources{});
    // With no sources, preparing throws, while the consent question simply answers no.
    EXPECT_THROW(none.prepareRebind(kNewEmail), StateError);
    EXPECT_FALSE(none.ensureDriveConsent());
}
