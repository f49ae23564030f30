// The warning that the clinic's devices use different Google accounts for Drive, offscreen: what
// it lists, one dialog at a time, its buttons closing it without touching any account or
// setting, and the warning after a connect that finds devices on another account.

#include "screens/settings/drive_account_mismatch_dialog.h"
#include "services/drive/google_drive_account_coordinator.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtCore/qtestsupport_core.h>
#include <gtest/gtest.h>

namespace {
// Long enough for a loaded machine; a wait that needs it has failed anyway.
constexpr int kDeadlineMs = 60'000;

// Handling one event can post another, as when a click closes a dialog that is then deleted later,
// so a single pass could stop halfway. Four rounds let such short chains run out without waiting
// on the clock.
void settle()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

// Plain literals keep the tables below short. An empty email literal becomes an empty string,
// which stands for a device with no Drive account recorded.
DriveAccountDevice device(const char* id, const char* name, const char* status, const char* email)
{
    return DriveAccountDevice{QString::fromLatin1(id), QString::fromLatin1(name), QString::fromLatin1(status),
                              QString::fromLatin1(email)};
}

// Against the current address, each device is a case of its own: Reception matches it, Consulting
// Room differs and is authorised, Old Laptop differs but is revoked, Lab is authorised with no
// address. Only the second, at index 1, belongs in the warning.
DriveAccountConsistency mismatch()
{
    DriveAccountConsistency c;
    c.currentEmail = QStringLiteral("doctor@clinic.example.in");
    c.devices = {device("DEVA0001", "Reception", "authorized", "doctor@clinic.example.in"),
                 device("DEVB0002", "Consulting Room", "authorized", "old@clinic.example.in"),
                 device("DEVC0003", "Old Laptop", "revoked", "other@clinic.example.in"),
                 device("DEVD0004", "Lab", "authorized", "")};
    return c;
}

// The search goes through all descendants, so labels nested in cards and rows are found too.
// Without the widget's own scope, a test of one row would also pick up text from its neighbours.
QStringList texts(const QWidget* root)
{
    QStringList out;
    for (const ClinicalTextLabel* label : root->findChildren<ClinicalTextLabel*>())
        out.append(label->text());
    return out;
}

// A window with a navigator, as the program's pages sit in one.
struct Window {
    // Held by value, so the whole tree goes when the struct does. The navigator gets its parent
    // from the layout and is deleted with this widget.
    QWidget window;
    ClinicalNavigator* nav = new ClinicalNavigator;
    QWidget* page = new QWidget;

    // The page is pushed and the window shown before a test asks for a dialog, because the warning
    // refuses a page that is not visible.
    Window()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(nav);
        nav->push(page);
        window.resize(900, 700);
        window.show();
        settle();
    }
    // Looked up afresh on each call and null once the dialog has gone, so a caller never has to
    // keep a pointer that closing could leave dangling.
    ClinicalDialog* dialog() const { return window.findChild<ClinicalDialog*>(QStringLiteral("drive-mismatch-dialog")); }
    bool waitClosed() const
    {
        // The condition settles the event queue itself before it looks, since a closed dialog
        // stays findable until its deletion has been handled. The result is false when the
        // deadline passes with the dialog still there.
        return QTest::qWaitFor(
            [&] {
                settle();
                return dialog() == nullptr;
            },
            kDeadlineMs);
    }
};

class DriveAccountMismatchDialogTest : public ::testing::Test {
protected:
    // The order matters. Pool work ends first, then what it posted is delivered, and only then are
    // the ports emptied. The coordinator is one shared instance, and the ports of a test can hold
    // references to locals of its body, which no longer exist here.
    void TearDown() override
    {
        QThreadPool::globalInstance()->waitForDone();
        settle();
        GoogleDriveAccountCoordinator::instance().setPorts({});
    }
};

TEST_F(DriveAccountMismatchDialogTest, TheContentListsOnlyAuthorisedDevicesOnAnotherAccount)
{
    // Built without a parent, so the test owns the content and must delete it; no window or
    // navigator is needed to look at it.
    std::unique_ptr<QWidget> content(DriveAccountMismatchDialog::buildContent(mismatch()));
    const auto* card = content->findChild<ClinicalCard*>(QStringLiteral("drive-mismatch-card"));
    ASSERT_NE(card, nullptr);
    const auto* current = content->findChild<ClinicalTextLabel*>(QStringLiteral("drive-mismatch-current"));
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->text(),
              QStringLiteral("doctor@clinic.example.in"));
    const QList<QWidget*> rows = content->findChildren<QWidget*>(QStringLiteral("drive-mismatch-device"));
    ASSERT_EQ(rows.size(), 1) << "a revoked device and one without an account are not listed";
    // The whole list is compared, so the row has exactly one label, made of the device name, a
    // colon and the address.
    EXPECT_EQ(texts(rows.first()), QStringList{QStringLiteral("Consulting Room: old@clinic.example.in")});
    const QStringList all = texts(content.get());
    EXPECT_TRUE(all.contains(QStringLiteral("Devices using a different Google Drive account")));
    EXPECT_TRUE(all.contains(QStringLiteral("Keeping this account affects only this device; it does not change the "
                                            "account on other devices.")));

    // Nobody on another account: no device list at all.
    DriveAccountConsistency same = mismatch();
    // Index 1 is Consulting Room. What remains is one device on the current account, one revoked
    // and one without an address, so the heading has to go along with the rows.
    same.devices.removeAt(1);
    std::unique_ptr<QWidget> quiet(DriveAccountMismatchDialog::buildContent(same));
    EXPECT_TRUE(quiet->findChildren<QWidget*>(QStringLiteral("drive-mismatch-device")).isEmpty());
    EXPECT_FALSE(texts(quiet.get()).contains(QStringLiteral("Devices using a different Google Drive account")));
}

TEST_F(DriveAccountMismatchDialogTest, OneDialogAtATimeAndItsButtonsOnlyCloseIt)
{
    // A setting written by the dialog would show here.
    QStringList written;
    GoogleDriveAccountCoordinator::Ports ports;
    ports.readSetting = [](const QString&) { return QString(); };
    // The keys are collected in a local that the lambda holds by reference. It is declared before
    // the window, so it outlives the dialogs shown there.
    ports.writeSetting = [&](const QString& key, const QString&) { written.append(key); };
    GoogleDriveAccountCoordinator::instance().setPorts(ports);

    Window w;
    // Both passes share one window and one coordinator. The second show can succeed only if
    // closing the first dialog gave up its claim, so the loop tests the release as well as the two
    // buttons.
    for (const char* button : {"drive-mismatch-later", "drive-mismatch-keep"}) {
        SCOPED_TRACE(button);
        int closed = 0;
        ASSERT_TRUE(DriveAccountMismatchDialog::show(w.page, QStringLiteral("GOOGLE DRIVE MISMATCH"),
                                                     QStringLiteral("A different Google Drive account is connected."),
                                                     mismatch(), [&] { ++closed; }));
        settle();
        ClinicalDialog* dialog = w.dialog();
        ASSERT_NE(dialog, nullptr);
        QStringList labels;
        for (const ClinicalButton* b : dialog->findChildren<ClinicalButton*>())
            labels.append(b->label());
        EXPECT_TRUE(labels.contains(QStringLiteral("Later")));
        EXPECT_TRUE(labels.contains(QStringLiteral("Keep this account")));
        // A second warning while this one is open is not shown.
        EXPECT_FALSE(DriveAccountMismatchDialog::show(w.page, QStringLiteral("GOOGLE DRIVE CHANGED"), QString(), mismatch()));
        settle();
        EXPECT_EQ(w.window.findChildren<ClinicalDialog*>().size(), 1);

        // The button is activated directly, with no mouse position involved. The dialog pointer
        // must not be used after this, as closing deletes the dialog.
        dialog->findChild<ClinicalButton*>(QLatin1String(button))->activate();
        ASSERT_TRUE(w.waitClosed());
        // One press gives one callback, not one for the button and another for the dialog going
        // away.
        EXPECT_EQ(closed, 1);
    }
    EXPECT_TRUE(written.isEmpty()) << "closing changes no setting";
    // Closed: the next warning may be shown again; a hidden page shows none.
    EXPECT_TRUE(GoogleDriveAccountCoordinator::instance().claimDialog());
    // Given back at once: the claim lives in the shared instance, so keeping it would make the
    // next show fail for the wrong reason, here and in later tests.
    GoogleDriveAccountCoordinator::instance().releaseDialog();
    // This widget was never shown. With the claim free at this point, the refusal comes from the
    // page and not from another open dialog.
    QWidget hidden;
    EXPECT_FALSE(DriveAccountMismatchDialog::show(&hidden, QStringLiteral("GOOGLE DRIVE MISMATCH"), QString(), mismatch()));
}

TEST_F(DriveAccountMismatchDialogTest, AfterAConnectTheDevicesOnAnotherAccountAreListed)
{
    GoogleDriveAccountCoordinator::Ports ports;
    ports.readSetting = [](const QString&) { return QString(); };
    ports.writeSetting = [](const QString&, const QString&) {};
    // This id is that of the Reception row below, so the check can tell this device from the
    // others.
    ports.deviceId = [] { return QStringLiteral("DEVA0001"); };
    ports.localDevices = [] {
        const auto row = [](const char* id, const char* name, const char* email) {
            return JsonObject{{QStringLiteral("device_id"), JsonValue(QString::fromLatin1(id))},
                              {QStringLiteral("name"), JsonValue(QString::fromLatin1(name))},
                              {QStringLiteral("status"), JsonValue(QStringLiteral("authorized"))},
                              {QStringLiteral("google_drive_account_email"), JsonValue(QString::fromLatin1(email))}};
        };
        return QList<JsonObject>{row("DEVA0001", "Reception", "doctor@clinic.example.in"),
                                 row("DEVB0002", "Consulting Room", "old@clinic.example.in")};
    };
    // An empty optional means that no cloud list could be had, which differs from a list with no
    // devices. The warning then has to come from the local rows alone.
    ports.cloudDevices = [] { return std::optional<QList<JsonObject>>(); };
    GoogleDriveAccountCoordinator::instance().setPorts(ports);

    Window w;
    // The address is passed with capitals, while the sentence expected below has it in lower case,
    // so it is normalised before it is shown.
    DriveAccountMismatchDialog::showPostConnectIfNeeded(w.page, QStringLiteral("Doctor@Clinic.example.in"));
    // The dialog need not exist when the call returns, so the test polls for it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            settle();
            return w.dialog() != nullptr;
        },
        kDeadlineMs));
    const QStringList shown = texts(w.dialog());
    EXPECT_TRUE(shown.contains(QStringLiteral("This device is now connected to doctor@clinic.example.in. The devices listed "
                                              "below are still connected to another Google Drive account of this clinic.")))
        << shown.join(u'|').toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("Consulting Room: old@clinic.example.in")));
    w.dialog()->findChild<ClinicalButton*>(QStringLiteral("drive-mismatch-later"))->activate();
    // The first dialog must be gone before the second half. If it were still open, its claim would
    // suppress the next warning and the last check would prove nothing.
    ASSERT_TRUE(w.waitClosed());

    // No device on another account: nothing is shown.
    ports.localDevices = [] { return QList<JsonObject>{}; };
    GoogleDriveAccountCoordinator::instance().setPorts(ports);
    DriveAccountMismatchDialog::showPostConnectIfNeeded(w.page, QStringLiteral("doctor@clinic.example.in"));
    // Nothing can be polled for when no dialog is expected. Waiting for the pool and then
    // delivering its events gives a wrong dialog the chance to appear before the check.
    QThreadPool::globalInstance()->waitForDone();
    settle();
    EXPECT_EQ(w.dialog(), nullptr);
}
}  // namespace
