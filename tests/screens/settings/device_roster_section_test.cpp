// The Devices section of the Settings page over a registry answered by hand: what each card
// shows and offers, where the roster and this device's standing come from, the four actions
// with their confirmations and refusals, and the card's two layouts.

#include "screens/settings/device_roster_port.h"
#include "screens/settings/device_roster_section.h"
#include "screens/settings/settings_screen.h"
#include "screens/settings/settings_tile_registry.h"
#include "runtime/state_error.h"
#include "services/local_db/local_db_authorized_devices.h"
#include "services/registry/registry_authorization_mismatch.h"
#include "support/snackbar_recorder.h"
#include "support/test_clinic_database.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QThreadPool>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <utility>
#include <mutex>
#include <stdexcept>

namespace {

using Row = DeviceRosterPort::Row;

const QString kOwn = QStringLiteral("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
const QString kLocal = QStringLiteral("local-device-1");

// The registry side as the section sees it; every call is recorded (calls come off the UI thread).
struct FakeRegistry {
    std::mutex mutex;
    QList<Row> roster;
    QList<Row> kept;
    bool down = false;
    int rosterReads = 0;
    QStringList calls;
    std::optional<bool> storedAdmin;
    // Runs inside an action before it answers (may throw, or wait).
    std::function<void(const QString& action, const QString& id)> during;

    void record(const QString& call)
    {
        std::lock_guard lock(mutex);
        calls << call;
    }
    QStringList seen()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
};

DeviceRosterPort portOver(const std::shared_ptr<FakeRegistry>& f, bool registry, bool credentials = true)
{
    DeviceRosterPort port;
    port.registryCredentials = credentials;
    port.lastKnown = [f] {
        std::lock_guard lock(f->mutex);
        return f->kept;
    };
    port.remember = [f](const QList<Row>& rows) {
        std::lock_guard lock(f->mutex);
        f->calls << QStringLiteral("remember");
        f->kept = rows;
    };
    port.storeAdmin = [f](bool admin) {
        std::lock_guard lock(f->mutex);
        f->storedAdmin = admin;
    };
    if (!registry)
        return port;
    port.thisDeviceId = [] { return kOwn; };
    port.registryRoster = [f] {
        std::lock_guard lock(f->mutex);
        ++f->rosterReads;
        if (f->down)
            throw StateError(QStringLiteral("registry_unreachable"));
        return f->roster;
    };
    const auto action = [f](const QString& name) {
        return [f, name](const QString& id) {
            f->record(name + u':' + id);
            if (f->during)
                f->during(name, id);
        };
    };
    port.approve = action(QStringLiteral("approve"));
    port.deliverKey = action(QStringLiteral("deliver"));
    port.makeAdmin = action(QStringLiteral("admin"));
    port.revoke = action(QStringLiteral("revoke"));
    port.sendAccessResponse = [f](const QString& id, const QString& status) {
        f->record(QStringLiteral("respond:") + id + u':' + status);
    };
    return port;
}

Row row(const QString& id, const QString& name, const QString& status, bool admin = false, const QString& email = {})
{
    return Row{id, name, QStringLiteral("windows"), status, admin, email};
}

class DeviceRosterSectionTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        window.reset();
        QThreadPool::globalInstance()->waitForDone();
    }

    // The Settings page with only the Devices section, hosted as the program hosts it.
    SettingsScreen* open(DeviceRosterPort port, bool storedAdmin, int width = 1100)
    {
        tiles.add(SettingsTile{QStringLiteral("device-roster"), SettingsSection::devices, 10,
                               QStringLiteral("Clinic devices"), [port](const SettingsTileContext& c) -> QWidget* {
                                   return new DeviceRosterSection(port, c.page);
                               }});
        SettingsScreen::Options options;
        options.tiles = &tiles;
        options.environment.deviceId = [] { return kLocal; };
        options.environment.isAdmin = [storedAdmin] { return storedAdmin; };
        options.environment.driveStatus = [drive = drive] { return drive; };
        window = std::make_unique<QWidget>();
        window->resize(width, 1400);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* nav = new ClinicalNavigator;
        layout->addWidget(nav);
        new AppThemeScope(window.get(), 0, false);
        snackbars = new SnackbarRecorder(window.get());
        page = new SettingsScreen(std::move(options));
        nav->push(page);
        window->show();
        waitForRoster();
        return page;
    }
    // The section shown now, once its roster is in.
    DeviceRosterSection* waitForRoster()
    {
        DeviceRosterSection* section = nullptr;
        waitUntil([&] {
            section = shown<DeviceRosterSection>(QStringLiteral("settings-device-roster"));
            // The page's Drive status is read apart; the cards show it once it is in.
            return section && !refreshBusy() && page && page->state().drive.has_value();
        });
        // Widgets a layout takes while its owner is shown are shown by a queued call.
        QCoreApplication::processEvents();
        return section;
    }
    int rosterReads()
    {
        std::lock_guard lock(fake->mutex);
        return fake->rosterReads;
    }
    // Waits for the page's reload after an action: the roster read again and shown.
    DeviceRosterSection* reloadedAfter(int reads)
    {
        waitUntil([&] { return rosterReads() > reads; });
        return waitForRoster();
    }
    bool refreshBusy()
    {
        auto* refresh = shown<ClinicalButton>(QStringLiteral("settings-devices-refresh"));
        return !refresh || refresh->isBusy();
    }
    template <typename T = QWidget>
    T* shown(const QString& name)
    {
        for (T* w : window->findChildren<T*>(name)) {
            if (w->isVisibleTo(window.get()))
                return w;
        }
        return nullptr;
    }
    ClinicalCard* card(const QString& id) { return shown<ClinicalCard>(QStringLiteral("settings-device-card-") + id); }
    // The texts of the card's buttons, chips and labels.
    QStringList buttons(const QString& id)
    {
        QStringList out;
        if (ClinicalCard* c = card(id)) {
            for (ClinicalButton* b : c->findChildren<ClinicalButton*>())
                out << b->label() + (b->isEnabled() ? QString() : QStringLiteral(" (disabled)"));
        }
        return out;
    }
    QList<std::pair<QString, ClinicalStatusTone>> chips(const QString& id)
    {
        QList<std::pair<QString, ClinicalStatusTone>> out;
        if (ClinicalCard* c = card(id)) {
            for (ClinicalStatusChip* chip : c->findChildren<ClinicalStatusChip*>())
                out.append({chip->label(), chip->tone()});
        }
        return out;
    }
    QString driveLine(const QString& id)
    {
        ClinicalCard* c = card(id);
        auto* label = c ? c->findChild<ClinicalTextLabel*>(QStringLiteral("settings-device-drive")) : nullptr;
        return label ? label->text() : QString();
    }
    void press(QWidget* w)
    {
        if (!w)
            throw std::runtime_error("no such control on the page");
        QMetaObject::invokeMethod(w, "activate");
    }
    ClinicalButton* buttonOn(const QString& id, const QString& name)
    {
        ClinicalCard* c = card(id);
        return c ? c->findChild<ClinicalButton*>(name) : nullptr;
    }
    ClinicalDialog* dialog() { return window->findChild<ClinicalDialog*>(); }
    // The open dialog's texts (title and message) in reading order.
    QStringList dialogTexts()
    {
        QStringList out;
        if (ClinicalDialog* d = dialog()) {
            for (ClinicalTextLabel* l : d->findChildren<ClinicalTextLabel*>())
                out << l->text();
        }
        return out;
    }
    ClinicalButton* confirmButton() { return dialog() ? dialog()->findChild<ClinicalButton*>(QStringLiteral("settings-confirm-ok")) : nullptr; }
    // The section of the page that holds the Devices roster.
    ClinicalSection* devicesSection()
    {
        QWidget* roster = shown(QStringLiteral("settings-device-roster"));
        for (QWidget* w = roster; w; w = w->parentWidget()) {
            if (auto* s = qobject_cast<ClinicalSection*>(w))
                return s;
        }
        return nullptr;
    }
    QString nextSnackbar(qsizetype seen)
    {
        waitUntil([&] { return snackbars->count() > seen; });
        return snackbars->messages().at(seen);
    }

    std::shared_ptr<FakeRegistry> fake = std::make_shared<FakeRegistry>();
    GoogleDriveAuthStatus drive;
    SettingsTileRegistry tiles;
    std::unique_ptr<QWidget> window;
    SettingsScreen* page = nullptr;
    QPointer<SnackbarRecorder> snackbars;
};

// Every kind of row on an administrator device: its chips, tone, Drive line and the actions it
// allows; the heading counts only rows exactly "authorized" and carries the Refresh.
TEST_F(DeviceRosterSectionTest, EachCardShowsItsStandingDriveAccountAndTheActionsItAllows)
{
    fake->roster = {row(kOwn, QStringLiteral("Reception"), QStringLiteral("authorized"), true),
                    row(QStringLiteral("d-pending"), QStringLiteral("Dental chair 2"), QStringLiteral("pending")),
                    row(QStringLiteral("d-key"), QStringLiteral("Billing"), QStringLiteral("envelopePending")),
                    row(QStringLiteral("d-staff"), QStringLiteral("  Front desk  "), QStringLiteral("Authorized")),
                    row(QStringLiteral("d-admin"), QStringLiteral("Doctor's room"), QStringLiteral("authorized"), true),
                    row(QStringLiteral("d-denied"), QString(), QStringLiteral("denied")),
                    row(QStringLiteral("d-odd"), QStringLiteral("Old laptop"), QStringLiteral("paused_by_admin")),
                    row(QStringLiteral("d-revoked"), QStringLiteral("Lost tablet"), QStringLiteral("revoked")),
                    row(QStringLiteral("d-draining"), QStringLiteral("Spare PC"), QStringLiteral("draining")),
                    row(QString(), QStringLiteral("No id"), QStringLiteral("pending"))};
    // The Drive accounts come from the last known list (the registry holds none); this
    // device's from its own Drive connection.
    fake->kept = {row(QStringLiteral("d-staff"), QStringLiteral("Front desk"), QStringLiteral("authorized"), false,
                      QStringLiteral("  desk@sunrise.in ")),
                  row(kOwn, QStringLiteral("Reception"), QStringLiteral("authorized"), true, QStringLiteral("old@sunrise.in"))};
    drive.connected = true;
    drive.accountEmail = QStringLiteral(" clinic@sunrise.in ");
    open(portOver(fake, true), true);

    ClinicalSection* section = devicesSection();
    ASSERT_TRUE(section);
    EXPECT_EQ(section->description(), QStringLiteral("2 devices authorized."));
    auto* refresh = shown<ClinicalButton>(QStringLiteral("settings-devices-refresh"));
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->label(), QStringLiteral("Refresh"));
    EXPECT_TRUE(section->isAncestorOf(refresh));
    EXPECT_FALSE(shown<DeviceRosterSection>(QStringLiteral("settings-device-roster"))->isAncestorOf(refresh));

    using Tone = ClinicalStatusTone;
    struct Case {
        QString id;
        QList<std::pair<QString, Tone>> chips;
        QStringList buttons;
        QString drive;
    };
    // Of another device nothing is known without a reported account.
    const QString none = QStringLiteral("Google Drive account not reported to this device yet.");
    const Case cases[] = {
        {kOwn,
         {{QStringLiteral("Authorized"), Tone::success}, {QStringLiteral("Admin"), Tone::info}, {QStringLiteral("This device"), Tone::neutral}},
         {},
         QStringLiteral("Google Drive: clinic@sunrise.in")},
        {QStringLiteral("d-pending"), {{QStringLiteral("Pending"), Tone::warning}}, {QStringLiteral("Approve"), QStringLiteral("Revoke access")}, none},
        {QStringLiteral("d-key"),
         {{QStringLiteral("Envelopepending"), Tone::warning}},
         {QStringLiteral("Deliver clinic key"), QStringLiteral("Revoke access")},
         none},
        {QStringLiteral("d-staff"),
         {{QStringLiteral("Authorized"), Tone::success}},
         {QStringLiteral("Make admin"), QStringLiteral("Revoke access")},
         QStringLiteral("Google Drive: desk@sunrise.in")},
        {QStringLiteral("d-admin"), {{QStringLiteral("Authorized"), Tone::success}, {QStringLiteral("Admin"), Tone::info}}, {QStringLiteral("Revoke access")}, none},
        // A denied device is not offered promotion.
        {QStringLiteral("d-denied"), {{QStringLiteral("Denied"), Tone::danger}}, {QStringLiteral("Revoke access")}, none},
        {QStringLiteral("d-odd"), {{QStringLiteral("Paused by admin"), Tone::neutral}}, {QStringLiteral("Revoke access")}, none},
        // A revoked device, or one being revoked, has nothing left to revoke.
        {QStringLiteral("d-revoked"), {{QStringLiteral("Revoked"), Tone::danger}}, {}, none},
        {QStringLiteral("d-draining"), {{QStringLiteral("Draining"), Tone::neutral}}, {}, none},
        {QString(), {{QStringLiteral("Pending"), Tone::warning}}, {QStringLiteral("Approve (disabled)"), QStringLiteral("Revoke access (disabled)")}, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        ASSERT_TRUE(card(c.id));
        EXPECT_EQ(chips(c.id), c.chips);
        EXPECT_EQ(buttons(c.id), c.buttons);
        EXPECT_EQ(driveLine(c.id), c.drive);
    }
    EXPECT_EQ(card(QStringLiteral("d-pending"))->tone(), ClinicalCardTone::warning);
    EXPECT_EQ(card(QStringLiteral("d-pending"))->toneLineText(), QStringLiteral("Approval requested"));
    EXPECT_EQ(card(QStringLiteral("d-key"))->tone(), ClinicalCardTone::neutral);
    // Names are trimmed, and a device without one is named as such.
    QStringList names;
    for (ClinicalTextLabel* l : card(QStringLiteral("d-denied"))->findChildren<ClinicalTextLabel*>())
        names << l->text();
    EXPECT_TRUE(names.contains(QStringLiteral("Unknown device"))) << names.join(u'|').toStdString();
    names.clear();
    for (ClinicalTextLabel* l : card(QStringLiteral("d-staff"))->findChildren<ClinicalTextLabel*>())
        names << l->text();
    EXPECT_TRUE(names.contains(QStringLiteral("Front desk"))) << names.join(u'|').toStdString();
    // The registry's order, and the kept copy now holds it with the Drive accounts.
    std::lock_guard lock(fake->mutex);
    ASSERT_EQ(fake->kept.size(), 10);
    EXPECT_EQ(fake->kept.at(3).deviceId, QStringLiteral("d-staff"));
    EXPECT_EQ(fake->kept.at(3).googleDriveAccountEmail, QStringLiteral("desk@sunrise.in"));
    EXPECT_EQ(fake->kept.at(0).googleDriveAccountEmail, QStringLiteral("old@sunrise.in"));
}

// This device's standing is the registry's word on its first row under either of its ids, and
// it is stored; a roster that did not come from the registry leaves the stored flag alone.
TEST_F(DeviceRosterSectionTest, TheRegistryRosterDecidesWhetherThisDeviceIsAnAdministrator)
{
    struct Case {
        const char* what;
        QList<Row> roster;
        bool stored;
        bool down;
        std::optional<bool> expectStored;
        bool admin;
    };
    const QString other = QStringLiteral("d-other");
    const Case cases[] = {
        {"registry says admin, stored said not", {row(kOwn, "A", "authorized", true), row(other, "B", "authorized")}, false, false, true, true},
        {"registry says not, stored said admin", {row(kOwn, "A", "authorized", false), row(other, "B", "authorized")}, true, false, false, false},
        {"admin flag on a row that is not authorized", {row(kOwn, "A", "revoked", true), row(other, "B", "authorized")}, true, false, false, false},
        {"matched by the local id", {row(kLocal, "A", "authorized", true), row(other, "B", "authorized")}, false, false, true, true},
        {"the first row under its ids counts", {row(kOwn, "A", "authorized", false), row(kLocal, "A", "authorized", true)}, true, false, false, false},
        {"not on the roster", {row(other, "B", "authorized", true)}, true, false, false, false},
        {"registry down: the stored flag stands", {}, true, true, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake = std::make_shared<FakeRegistry>();
        fake->roster = c.roster;
        fake->down = c.down;
        fake->kept = {row(other, "B", "authorized")};
        tiles.remove(QStringLiteral("device-roster"));
        open(portOver(fake, true), c.stored);
        auto* section = waitForRoster();
        ASSERT_TRUE(section);
        EXPECT_EQ(section->thisDeviceIsAdmin(), c.admin);
        EXPECT_EQ(fake->storedAdmin, c.expectStored);
        EXPECT_EQ(shown(QStringLiteral("settings-devices-admin-required")) != nullptr, !c.admin);
        EXPECT_EQ(buttonOn(other, QStringLiteral("settings-device-revoke")) != nullptr, c.admin);
        TearDown();
    }
}

// The registry cannot be reached: the last known list stays, with the warning only when the
// build has the hosted registry's settings; an empty list says so.
TEST_F(DeviceRosterSectionTest, AnUnreachableRegistryLeavesTheLastKnownList)
{
    for (const bool credentials : {true, false}) {
        SCOPED_TRACE(credentials);
        fake = std::make_shared<FakeRegistry>();
        fake->down = true;
        fake->kept = {row(QStringLiteral("d-1"), QStringLiteral("Reception"), QStringLiteral("authorized"), true)};
        tiles.remove(QStringLiteral("device-roster"));
        open(portOver(fake, true, credentials), true);
        EXPECT_NE(card(QStringLiteral("d-1")), nullptr);
        EXPECT_EQ(shown(QStringLiteral("settings-registry-unreachable")) != nullptr, credentials);
        EXPECT_FALSE(fake->seen().contains(QStringLiteral("remember")));
        TearDown();
    }
    fake = std::make_shared<FakeRegistry>();
    tiles.remove(QStringLiteral("device-roster"));
    open(portOver(fake, true), false);
    auto* empty = shown<ClinicalCard>(QStringLiteral("settings-devices-empty"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->toneLineText(), QStringLiteral("No registered devices"));
    EXPECT_NE(shown(QStringLiteral("settings-devices-admin-required")), nullptr);
}

// Approve answers the device over the local network and says so; Refresh reloads the page and
// the roster with it.
TEST_F(DeviceRosterSectionTest, ApproveAndRefreshReloadThePage)
{
    fake->roster = {row(kOwn, QStringLiteral("Reception"), QStringLiteral("authorized"), true),
                    row(QStringLiteral("d-2"), QStringLiteral("Dental chair 2"), QStringLiteral("pending"))};
    fake->during = [f = fake.get()](const QString&, const QString&) {
        std::lock_guard lock(f->mutex);
        f->roster[1].status = QStringLiteral("authorized");
    };
    open(portOver(fake, true), true);
    const int reads = rosterReads();
    press(buttonOn(QStringLiteral("d-2"), QStringLiteral("settings-device-approve")));
    EXPECT_EQ(nextSnackbar(0), QStringLiteral("Device approved."));
    reloadedAfter(reads);
    EXPECT_EQ(fake->seen().filter(QStringLiteral(":d-2")),
              (QStringList{QStringLiteral("approve:d-2"), QStringLiteral("respond:d-2:authorized")}));
    EXPECT_EQ(buttons(QStringLiteral("d-2")), (QStringList{QStringLiteral("Make admin"), QStringLiteral("Revoke access")}));

    QPointer<DeviceRosterSection> before = shown<DeviceRosterSection>(QStringLiteral("settings-device-roster"));
    const int again = rosterReads();
    press(shown<ClinicalButton>(QStringLiteral("settings-devices-refresh")));
    EXPECT_TRUE(shown<ClinicalButton>(QStringLiteral("settings-devices-refresh"))->isBusy());
    reloadedAfter(again);
    EXPECT_FALSE(before && before->isVisibleTo(window.get()));
    EXPECT_EQ(rosterReads(), again + 1);
}

// An approval whose key delivery failed: the failure is said, the page reloads, and the row
// then offers the key delivery; no access response goes out. A refused id is said as such.
TEST_F(DeviceRosterSectionTest, AFailedApprovalReloadsAndOffersTheKeyDelivery)
{
    fake->roster = {row(kOwn, QStringLiteral("Reception"), QStringLiteral("authorized"), true),
                    row(QStringLiteral("d-2"), QStringLiteral("Dental chair 2"), QStringLiteral("pending")),
                    row(QStringLiteral("legacy-7"), QStringLiteral("Old tablet"), QStringLiteral("pending"))};
    fake->during = [f = fake.get()](const QString& action, const QString& id) {
        if (id == QLatin1String("legacy-7"))
            throw RegistryAuthorizationMismatch(QStringLiteral("target_device_id"));
        if (action == QLatin1String("approve")) {
            std::lock_guard lock(f->mutex);
            f->roster[1].status = QStringLiteral("envelopePending");
        }
        throw StateError(QStringLiteral("envelope_publish_failed"));
    };
    open(portOver(fake, true), true);
    int reads = rosterReads();
    press(buttonOn(QStringLiteral("d-2"), QStringLiteral("settings-device-approve")));
    EXPECT_TRUE(nextSnackbar(0).startsWith(QStringLiteral("Could not approve the device: ")));
    reloadedAfter(reads);
    EXPECT_EQ(buttons(QStringLiteral("d-2")), (QStringList{QStringLiteral("Deliver clinic key"), QStringLiteral("Revoke access")}));
    EXPECT_TRUE(fake->seen().filter(QStringLiteral("respond:")).isEmpty());

    // A failed key delivery leaves the page as it was.
    reads = rosterReads();
    press(buttonOn(QStringLiteral("d-2"), QStringLiteral("settings-device-deliver-key")));
    EXPECT_TRUE(nextSnackbar(1).startsWith(QStringLiteral("Could not deliver the clinic key: ")));
    waitUntil([&] {
        auto* b = buttonOn(QStringLiteral("legacy-7"), QStringLiteral("settings-device-approve"));
        return b && b->isEnabled();
    });
    EXPECT_EQ(rosterReads(), reads);
    press(buttonOn(QStringLiteral("legacy-7"), QStringLiteral("settings-device-approve")));
    EXPECT_TRUE(nextSnackbar(2).endsWith(QStringLiteral("the registry refused (target_device_id) — refresh and try again")))
        << nextSnackbar(2).toStdString();
}

// One device action at a time: while an approval waits, the other row's Approve is disabled and
// a promotion confirmed meanwhile does nothing, also after the page was made again.
TEST_F(DeviceRosterSectionTest, OneDeviceActionAtATime)
{
    fake->roster = {row(kOwn, QStringLiteral("Reception"), QStringLiteral("authorized"), true),
                    row(QStringLiteral("d-2"), QStringLiteral("Chair 2"), QStringLiteral("pending")),
                    row(QStringLiteral("d-3"), QStringLiteral("Chair 3"), QStringLiteral("pending")),
                    row(QStringLiteral("d-4"), QStringLiteral("Desk"), QStringLiteral("authorized"))};
    // The approval holds a worker of the pool while the page loads on the others: at least two
    // more than it, whatever the machine's cores.
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(std::max(threads, 3));
    struct Restore {
        QThreadPool* pool;
        int threads;
        ~Restore() { pool->setMaxThreadCount(threads); }
    } restore{pool, threads};
    // The approval waits until released (also when a check below fails, so the pool drains).
    struct Release {
        std::promise<void> promise;
        bool done = false;
        void now()
        {
            if (!std::exchange(done, true))
                promise.set_value();
        }
        ~Release() { now(); }
    } release;
    std::shared_future<void> released = release.promise.get_future().share();
    fake->during = [released](const QString& action, const QString&) {
        if (action == QLatin1String("approve"))
            released.wait();
    };
    open(portOver(fake, true), true);
    press(buttonOn(QStringLiteral("d-2"), QStringLiteral("settings-device-approve")));
    waitUntil([&] {
        auto* b = buttonOn(QStringLiteral("d-2"), QStringLiteral("settings-device-approve"));
        return b && b->isBusy();
    });
    EXPECT_EQ(buttonOn(QStringLiteral("d-2"), QStringLiteral("settings-device-approve"))->shownText(), QStringLiteral("Approving device"));
    EXPECT_FALSE(buttonOn(QStringLiteral("d-3"), QStringLiteral("settings-device-approve"))->isEnabled());
    auto* promote = buttonOn(QStringLiteral("d-4"), QStringLiteral("settings-device-make-admin"));
    ASSERT_TRUE(promote && promote->isEnabled());
    press(promote);
    waitUntil([&] { return dialog() != nullptr; });
    press(confirmButton());
    QCoreApplication::processEvents();
    // The page loads again meanwhile (its Devices section is made anew): the approval still
    // holds the others back.
    QPointer<DeviceRosterSection> first = shown<DeviceRosterSection>(QStringLiteral("settings-device-roster"));
    const int before = rosterReads();
    page->loadSettings();
    DeviceRosterSection* again = reloadedAfter(before);
    ASSERT_NE(again, first.data());
    EXPECT_TRUE(buttonOn(QStringLiteral("d-2"), QStringLiteral("settings-device-approve"))->isBusy());
    EXPECT_FALSE(buttonOn(QStringLiteral("d-3"), QStringLiteral("settings-device-approve"))->isEnabled());
    again->approveAccess(QStringLiteral("d-3"));
    const int reads = rosterReads();
    release.now();
    EXPECT_EQ(nextSnackbar(0), QStringLiteral("Device approved."));
    reloadedAfter(reads);
    EXPECT_FALSE(fake->seen().contains(QStringLiteral("admin:d-4")));
    EXPECT_FALSE(fake->seen().contains(QStringLiteral("approve:d-3")));
}

// Make admin and Revoke access ask first, with the exact texts; revoking this device is refused
// before any dialog.
TEST_F(DeviceRosterSectionTest, PromotionAndRevocationAreConfirmedAndThisDeviceIsNeverRevoked)
{
    fake->roster = {row(kOwn, QStringLiteral("Reception"), QStringLiteral("authorized"), true),
                    row(QStringLiteral("d-4"), QStringLiteral("Front desk"), QStringLiteral("authorized"))};
    open(portOver(fake, true), true);

    press(buttonOn(QStringLiteral("d-4"), QStringLiteral("settings-device-make-admin")));
    waitUntil([&] { return dialog() != nullptr; });
    EXPECT_TRUE(dialogTexts().contains(QStringLiteral("Make this device an Admin?")));
    EXPECT_TRUE(dialogTexts().contains(QStringLiteral("Make \"Front desk\" an Admin?\n\nThis device will be able to manage "
                                                      "other devices and authorize new ones.")))
        << dialogTexts().join(u'|').toStdString();
    EXPECT_EQ(confirmButton()->label(), QStringLiteral("Make Admin"));
    EXPECT_EQ(confirmButton()->variant(), ClinicalButtonVariant::primary);
    int reads = rosterReads();
    press(confirmButton());
    EXPECT_EQ(nextSnackbar(0), QStringLiteral("Front desk is now an Admin."));
    waitUntil([&] { return dialog() == nullptr; });
    reloadedAfter(reads);

    press(buttonOn(QStringLiteral("d-4"), QStringLiteral("settings-device-revoke")));
    waitUntil([&] { return dialog() != nullptr; });
    EXPECT_TRUE(dialogTexts().contains(QStringLiteral("Revoke access?")));
    // What a revocation stops at once, what later, and what only a new clinic key stops.
    EXPECT_TRUE(dialogTexts().contains(QStringLiteral(
        "Revoke access for \"Front desk\"?\n\nThis device stops exchanging records with it at once; the clinic's other "
        "devices stop when they next check the clinic's device list (within about five minutes), and that device stops "
        "syncing when it next checks in. It keeps the records it already has. Until the clinic key is rotated (\"Rotate "
        "clinic key\" in Settings), it can still read what this clinic puts on Google Drive.")))
        << dialogTexts().join(u'|').toStdString();
    EXPECT_EQ(confirmButton()->label(), QStringLiteral("Revoke access"));
    EXPECT_EQ(confirmButton()->variant(), ClinicalButtonVariant::destructive);
    reads = rosterReads();
    press(confirmButton());
    reloadedAfter(reads);
    EXPECT_EQ(fake->seen().filter(QStringLiteral(":d-4")),
              (QStringList{QStringLiteral("admin:d-4"), QStringLiteral("revoke:d-4"), QStringLiteral("respond:d-4:denied")}));
    EXPECT_EQ(snackbars->count(), 1);  // a revocation says nothing of its own

    auto* section = shown<DeviceRosterSection>(QStringLiteral("settings-device-roster"));
    for (const QString& own : {kOwn, kLocal}) {
        const qsizetype seen = snackbars->count();
        section->revokeAccess(own);
        EXPECT_EQ(nextSnackbar(seen), QStringLiteral("You cannot revoke the device you are currently using."));
        EXPECT_EQ(dialog(), nullptr);
    }
    EXPECT_TRUE(fake->seen().filter(QStringLiteral("revoke:") + kOwn).isEmpty());
}

// Where the clinic key can be rotated, revoking a device offers the rotation at once (what
// keeps the removed device from reading anything new on Drive); confirming it rotates.
TEST_F(DeviceRosterSectionTest, ARevocationOffersTheClinicKeyRotationAtOnce)
{
    fake->roster = {row(kOwn, QStringLiteral("Reception"), QStringLiteral("authorized"), true),
                    row(QStringLiteral("d-4"), QStringLiteral("Front desk"), QStringLiteral("authorized"))};
    DeviceRosterPort port = portOver(fake, true);
    port.rotateClinicKey = [f = fake]() -> std::int64_t {
        f->record(QStringLiteral("rotate"));
        return 7;
    };
    open(port, true);

    press(buttonOn(QStringLiteral("d-4"), QStringLiteral("settings-device-revoke")));
    waitUntil([&] { return dialog() != nullptr; });
    press(confirmButton());
    waitUntil([&] { return dialogTexts().contains(QStringLiteral("Rotate the clinic key now?")); });
    EXPECT_TRUE(dialogTexts().contains(QStringLiteral(
        "Access for \"Front desk\" is revoked. Until the clinic key is rotated it can still read what this clinic puts "
        "on Google Drive. A new key is created and sealed to every authorized device and the recovery kit.\n\nYou will "
        "confirm twice with your screen lock.")))
        << dialogTexts().join(u'|').toStdString();
    EXPECT_EQ(fake->seen().filter(QStringLiteral("rotate")), QStringList{});
    const qsizetype seen = snackbars->count();
    press(confirmButton());
    EXPECT_EQ(nextSnackbar(seen), QStringLiteral("Clinic key rotated to generation 7. Other devices pick it up automatically "
                                                 "the next time they sync."));
    EXPECT_EQ(fake->seen().filter(QStringLiteral("revoke:d-4")).size(), 1);
    EXPECT_EQ(fake->seen().filter(QStringLiteral("rotate")), QStringList{QStringLiteral("rotate")});
}

// Without a registry nothing changes a device's standing on this device's word alone: each
// action says the backend is unavailable, and nothing is called or stored.
TEST_F(DeviceRosterSectionTest, WithoutARegistryTheActionsAreRefused)
{
    fake->kept = {row(QStringLiteral("d-2"), QStringLiteral("Chair 2"), QStringLiteral("pending")),
                  row(QStringLiteral("d-4"), QStringLiteral("Front desk"), QStringLiteral("authorized"))};
    open(portOver(fake, false, false), true);
    EXPECT_EQ(shown(QStringLiteral("settings-registry-unreachable")), nullptr);

    press(buttonOn(QStringLiteral("d-2"), QStringLiteral("settings-device-approve")));
    EXPECT_EQ(nextSnackbar(0), QStringLiteral("Could not approve device. Supabase is unavailable."));
    press(buttonOn(QStringLiteral("d-4"), QStringLiteral("settings-device-make-admin")));
    waitUntil([&] { return dialog() != nullptr; });
    press(confirmButton());
    EXPECT_EQ(nextSnackbar(1), QStringLiteral("Could not promote device. Supabase is unavailable."));
    waitUntil([&] { return dialog() == nullptr; });
    press(buttonOn(QStringLiteral("d-4"), QStringLiteral("settings-device-revoke")));
    waitUntil([&] { return dialog() != nullptr; });
    press(confirmButton());
    EXPECT_EQ(nextSnackbar(2), QStringLiteral("Could not revoke device. Supabase is unavailable."));
    EXPECT_TRUE(fake->seen().isEmpty()) << fake->seen().join(u',').toStdString();
    EXPECT_EQ(fake->storedAdmin, std::nullopt);
}

// From 620 wide the actions stand beside the summary; on a narrower card, below it.
TEST_F(DeviceRosterSectionTest, ActionsStandBesideTheSummaryOnAWideCardAndBelowOnANarrowOne)
{
    for (const int width : {1100, 560}) {
        SCOPED_TRACE(width);
        fake = std::make_shared<FakeRegistry>();
        fake->roster = {row(kOwn, QStringLiteral("Reception"), QStringLiteral("authorized"), true),
                        row(QStringLiteral("d-4"), QStringLiteral("Front desk"), QStringLiteral("authorized"))};
        tiles.remove(QStringLiteral("device-roster"));
        open(portOver(fake, true), true, width);
        for (int pass = 0; pass < 4; ++pass)
            QCoreApplication::processEvents();
        ClinicalCard* c = card(QStringLiteral("d-4"));
        ASSERT_TRUE(c);
        QWidget* actions = c->findChild<QWidget*>(QStringLiteral("settings-device-actions"));
        QWidget* drive = c->findChild<QWidget*>(QStringLiteral("settings-device-drive"));
        ASSERT_TRUE(actions && drive);
        const QRect a(actions->mapTo(c, QPoint()), actions->size());
        const QRect d(drive->mapTo(c, QPoint()), drive->size());
        if (width > 1000) {
            ASSERT_GE(c->width(), 620);
            EXPECT_LT(a.top(), d.bottom());
            EXPECT_GE(a.left(), d.right());
        } else {
            ASSERT_LT(c->width(), 620);
            EXPECT_GE(a.top(), d.bottom());
        }
        TearDown();
    }
}

// The kept copy of the list answers as the last known list also after a roster of this run, so
// that the Drive accounts peers report between two rosters are shown.
TEST(DeviceRosterPortStore, TheKeptCopyCarriesDriveAccountsAcrossRosters)
{
    TestClinicDatabase clinic;
    const DeviceRosterPort::Store store = DeviceRosterPort::storeFor(*clinic.service);
    const DeviceRosterPort port = DeviceRosterPort::forAdministration({}, true, {}, store);
    port.remember({row(QStringLiteral("d-1"), QStringLiteral("Reception"), QStringLiteral("authorized"), true),
                   row(QStringLiteral("d-2"), QStringLiteral("Chair 2"), QStringLiteral("pending"))});
    clinic.service->database()->execute(
        QStringLiteral("UPDATE authorized_devices SET google_drive_account_email = 'chair@sunrise.in' WHERE device_id = 'd-2'"));
    QList<Row> last = port.lastKnown();
    ASSERT_EQ(last.size(), 2);
    EXPECT_EQ(last.at(1).googleDriveAccountEmail, QStringLiteral("chair@sunrise.in"));
    // The next roster (no accounts of its own) keeps it.
    port.remember(DeviceRosterSection::withDriveAccounts(
        {row(QStringLiteral("d-2"), QStringLiteral("Chair 2"), QStringLiteral("authorized"))}, last));
    last = port.lastKnown();
    ASSERT_EQ(last.size(), 1);
    EXPECT_EQ(last.at(0).status, QStringLiteral("authorized"));
    EXPECT_EQ(last.at(0).googleDriveAccountEmail, QStringLiteral("chair@sunrise.in"));
}

}  // namespace
