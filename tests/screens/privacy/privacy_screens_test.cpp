/*
 * Puts the retention, privacy notice, privacy policy and compliance screens in a real window and
 * checks what they show and what they save. The services behind them are real but read and write
 * plain maps and lambdas, so a test sets up the state first, then makes the screen, then the
 * window. Screens load after they are shown, so a test waits for a named widget or a loaded value,
 * presses buttons, and then reads labels, snackbars and the stored settings. Fixtures are declared
 * before the window, so that it is destroyed while the service its screen points at still exists.
 * The last test saves pictures of the pages instead of checking them.
 */
#include "screens/privacy/compliance_status_screen.h"
#include "screens/privacy/privacy_notice_screen.h"
#include "screens/privacy/privacy_policy_dialog.h"
#include "screens/privacy/retention_review_screen.h"
#include "screens/privacy/terms_and_conditions_screen.h"
#include "services/privacy/compliance_status_service.h"
#include "services/privacy/privacy_notice_store.h"
#include "services/privacy/retention_service.h"
#include "services/security/privileged_action_denied.h"
#include "runtime/state_error.h"
#include "support/settable_clock.h"
#include "support/wait_until.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QDir>
#include <QMap>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

void settle()
{
    // Handling one event can post another, such as a resize that asks for a new layout, so the
    // queue is emptied several times. This does not wait for a load or save to end; tests use
    // waitUntil for that.
    for (int i = 0; i < 6; ++i) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

// A window with a navigator, the screen on top.
struct Host {
    QWidget window;
    // Made without a parent. Adding it to the window's layout below makes the window its parent,
    // so the window deletes it.
    ClinicalNavigator* nav = new ClinicalNavigator;
    explicit Host(QWidget* screen)
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(nav);
        nav->push(screen);
        window.resize(1000, 800);
        window.show();
        // isVisible() holds only once the parents are shown too, and named() and labels() rely on
        // it, so the window is shown and settled before a test looks for anything.
        settle();
    }
    // The first dialog under the window, visible or not, or null when there is none. A test that
    // cares whether it is still open checks isVisible() as well.
    ClinicalDialog* dialog() { return window.findChild<ClinicalDialog*>(); }
    QStringList snackbars()
    {
        // Looks under all top-level widgets, not just this window, so a message from another
        // window that is still alive would be found too.
        QStringList out;
        for (QWidget* top : QApplication::topLevelWidgets())
            for (auto* s : top->findChildren<ClinicalSnackbar*>())
                out.append(s->message());
        return out;
    }
};

// The first visible widget of that type and object name, or null. Hidden ones are passed over, so
// a null result also serves as the check that something is not offered to the user.
template <class W>
W* named(QWidget* root, const QString& name)
{
    for (auto* w : root->findChildren<W*>(name))
        if (w->isVisible())
            return w;
    return nullptr;
}

// Texts of the visible labels only, so a hidden message does not count as shown.
QStringList labels(QWidget* root)
{
    QStringList out;
    for (auto* l : root->findChildren<ClinicalTextLabel*>())
        if (l->isVisible())
            out.append(l->text());
    return out;
}

// Clicks through the real mouse handling and lets the result, such as a dialog, appear before
// returning. ASSERT_NE leaves only this function: with a null button the test is marked failed,
// but its next lines still run.
void press(ClinicalButton* button)
{
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    settle();
}

// ---- Records due for review

struct Retention {
    QMap<QString, QString> settings;
    bool mayChange = true;
    QList<QByteArray> authorized;
    std::optional<QString> refusal;  // the guard's refusal code
    // Members are initialised in the order they are declared, so the settings and flags above
    // exist before backend() runs. The lambdas keep this, so a Retention must stay where it was
    // made and not be copied.
    RetentionService service{backend()};

    RetentionService::Backend backend()
    {
        RetentionService::Backend b;
        // There is no database at all; the tests expect the screen to settle on its "nothing due"
        // panel with this.
        b.database = [] { return std::shared_ptr<Database>(); };
        // A key never saved gives nullopt rather than an empty string, so the service can tell the
        // two apart.
        b.getSetting = [this](const QString& key) -> std::optional<QString> {
            if (!settings.contains(key))
                return std::nullopt;
            return settings.value(key);
        };
        b.saveSetting = [this](const QString& key, const QString& value) { settings.insert(key, value); };
        // One flag answers for whichever capability is asked about, and the screen's own mayChange
        // below reads the same flag, so the two agree.
        b.can = [this](ClinicCapability) { return mayChange; };
        // A grant is good only for the content it was given for: if the digest of what is being
        // saved differs from the one authorized, the save is refused.
        b.consume = [](const PrivilegedActionGrant& grant, HighRiskActionKind, const QByteArray& digest) {
            if (grant.digest != digest)
                throw PrivilegedActionDenied(QStringLiteral("grant_invalid"));
        };
        b.appendAccessLog = [](const QString&, const QString&, const QString&) {};
        return b;
    }
    RetentionReviewScreen* screen()
    {
        RetentionReviewScreen::Options o;
        o.service = &service;
        o.mayChange = [this] { return mayChange; };
        o.authorize = [this](const QByteArray& digest) {
            // Recorded before the refusal is looked at, so the list counts the times the user was
            // asked, refused or not.
            authorized.append(digest);
            if (refusal)
                throw PrivilegedActionDenied(*refusal);
            PrivilegedActionGrant g;
            g.kind = HighRiskActionKind::changeRetentionPolicy;
            g.digest = digest;
            return g;
        };
        return new RetentionReviewScreen(o);
    }
};

TEST(RetentionReviewScreenTest, WithoutTheCapabilityThePolicyShowsWithTheDoctorOnlyNote)
{
    Retention r;
    r.mayChange = false;
    // Only one figure is stored. The other three fall back to their defaults, which is why the
    // line below reads 3, 3 and 18 beside the stored 12.
    r.settings.insert(QStringLiteral("retention_policy"), QStringLiteral(R"({"medico_legal_years":12})"));
    auto* screen = r.screen();
    Host host(screen);
    // Waits until the review has loaded; otherwise the missing button below could just mean that
    // nothing had been drawn yet.
    waitUntil([&] { return named<QWidget>(screen, QStringLiteral("retention-nothing-due")) != nullptr; });
    EXPECT_TRUE(labels(screen).contains(QStringLiteral("Standard 3 years · Paediatric 3 after age 18 · Medico-legal 12 years")));
    EXPECT_NE(named<QWidget>(screen, QStringLiteral("retention-doctor-only")), nullptr);
    EXPECT_EQ(named<ClinicalButton>(screen, QStringLiteral("retention-change-policy")), nullptr);
}

TEST(RetentionReviewScreenTest, ThePolicyDialogRefusesAFigureOutsideOneToNinetyNineBesideItsField)
{
    Retention r;
    auto* screen = r.screen();
    Host host(screen);
    waitUntil([&] { return named<ClinicalButton>(screen, QStringLiteral("retention-change-policy")) != nullptr; });
    press(named<ClinicalButton>(screen, QStringLiteral("retention-change-policy")));
    ClinicalDialog* dialog = host.dialog();
    ASSERT_NE(dialog, nullptr);
    auto* medico = dialog->findChild<ClinicalTextField*>(QStringLiteral("retention-medico-legal"));
    auto* standard = dialog->findChild<ClinicalTextField*>(QStringLiteral("retention-standard"));
    ASSERT_TRUE(medico && standard);
    // A letter O in place of a zero, the two numbers just outside the range, and an empty field.
    // The dialog stays open after each, so the same field pointers serve for all four and for the
    // good values after them.
    for (const char* slip : {"1O", "0", "100", ""}) {
        medico->setText(QString::fromUtf8(slip));
        press(dialog->findChild<ClinicalButton*>(QStringLiteral("retention-policy-save")));
        EXPECT_TRUE(host.dialog() && host.dialog()->isVisible()) << slip;
        EXPECT_EQ(medico->shownError(), QStringLiteral("A whole number of years, from 1 to 99.")) << slip;
    }
    // The figures are checked before the user is asked to confirm, so a slip causes neither a
    // request nor a save.
    EXPECT_TRUE(r.authorized.isEmpty());
    EXPECT_FALSE(r.settings.contains(QStringLiteral("retention_policy")));

    medico->setText(QStringLiteral("15"));
    standard->setText(QStringLiteral("5"));
    press(dialog->findChild<ClinicalButton*>(QStringLiteral("retention-policy-save")));
    // In the order standard, paediatric, medico-legal, age of majority: 5 and 15 were typed, 3 and
    // 18 are the untouched defaults.
    const RetentionPolicy expected{5, 3, 15, 18};
    waitUntil([&] { return r.settings.contains(QStringLiteral("retention_policy")); });
    // Exactly one request, for the digest of the very policy that is then stored.
    EXPECT_EQ(r.authorized, QList<QByteArray>{RetentionService::policyDigest(expected)});
    EXPECT_EQ(RetentionPolicy::fromRaw(r.settings.value(QStringLiteral("retention_policy"))), expected);
    waitUntil([&] { return host.snackbars().contains(QStringLiteral("Clinic retention policy updated.")); });
}

TEST(RetentionReviewScreenTest, ARefusedPresenceConfirmationChangesNothing)
{
    struct Case {
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"presence_cancelled", "The policy was not changed because the confirmation was cancelled."},
        {"not_administrator", "The policy was not changed. A clinic administrator must authorize it."},
    };
    for (const Case& c : cases) {
        // A new fixture and window for each case. The old window goes at the end of the pass, so
        // its snackbar cannot be taken for the next one's.
        Retention r;
        r.refusal = QString::fromUtf8(c.code);
        auto* screen = r.screen();
        Host host(screen);
        waitUntil([&] { return named<ClinicalButton>(screen, QStringLiteral("retention-change-policy")) != nullptr; });
        press(named<ClinicalButton>(screen, QStringLiteral("retention-change-policy")));
        ASSERT_NE(host.dialog(), nullptr);
        // Saved without touching a field: the figures already there are valid, so the request is
        // reached and refused.
        press(host.dialog()->findChild<ClinicalButton*>(QStringLiteral("retention-policy-save")));
        waitUntil([&] { return host.snackbars().contains(QString::fromUtf8(c.message)); });
        EXPECT_FALSE(r.settings.contains(QStringLiteral("retention_policy"))) << c.code;
    }
}

// ---- Privacy notice

struct Notice {
    QMap<QString, QString> settings;
    bool failSaves = false;
    // The store's two functions are its read and its write. failSaves is looked up at each write,
    // so a test may set it after the store is made.
    PrivacyNoticeStore store{{[this](const QString& key) -> std::optional<QString> {
                                  if (!settings.contains(key))
                                      return std::nullopt;
                                  return settings.value(key);
                              },
                              [this](const QString& key, const QString& value) {
                                  if (failSaves)
                                      throw StateError(QStringLiteral("Database is not initialized."));
                                  settings.insert(key, value);
                              }}};
    PrivacyNoticeScreen* screen()
    {
        PrivacyNoticeScreen::Options o;
        o.store = &store;
        // A fixed day, so a saved notice gets the known version 2026-12-14.
        o.today = [] { return QDate(2026, 12, 14); };
        return new PrivacyNoticeScreen(o);
    }
};

TEST(PrivacyNoticeScreenTest, SavingAStatementStampsTodayAndTheLanguageIsStoredTrimmed)
{
    Notice n;
    auto* screen = n.screen();
    Host host(screen);
    // The loaded notice's cards are shown once the event loop has laid them out.
    waitUntil([&] {
        return screen->notice().has_value() && named<ClinicalButton>(screen, QStringLiteral("privacy-notice-edit-2")) != nullptr;
    });
    EXPECT_TRUE(labels(screen).contains(QStringLiteral("Version 2026-08-05. Editing any item stamps a new one.")));
    // One chip for each statement not yet written in the local language; eight here, and seven
    // further down once statement 2 has its text.
    EXPECT_EQ(screen->findChildren<ClinicalStatusChip*>(QStringLiteral("privacy-notice-chip")).size(), 8);

    press(named<ClinicalButton>(screen, QStringLiteral("privacy-notice-edit-2")));
    ASSERT_NE(host.dialog(), nullptr);
    host.dialog()->findChild<ClinicalTextField*>(QStringLiteral("privacy-notice-body-local"))->setText(QStringLiteral("  प्रति  "));
    for (auto* b : host.dialog()->findChildren<ClinicalButton*>())
        if (b->label() == QStringLiteral("Save")) {
            press(b);
            // Stop at once: the press may close the dialog and delete its buttons, which the rest
            // of this list still points at.
            break;
        }
    waitUntil([&] { return host.snackbars().contains(QStringLiteral("Saved as version 2026-12-14.")); });
    EXPECT_FALSE(screen->saving());
    // Decoded from the stored setting rather than read from the screen, so this shows that the
    // save really reached the store.
    const PrivacyNotice stored = PrivacyNotice::decode(n.settings.value(QStringLiteral("template_privacy_notice")));
    EXPECT_EQ(stored.version, QStringLiteral("2026-12-14"));
    EXPECT_EQ(stored.items.at(2).bodyLocal, QStringLiteral("प्रति"));

    screen->saveLanguage(QStringLiteral("  मराठी "));
    waitUntil([&] { return PrivacyNotice::decode(n.settings.value(QStringLiteral("template_privacy_notice"))).localLanguage
                           == QStringLiteral("मराठी"); });
    // The wait above ends when the setting is written, which can be before the screen has redrawn
    // its chips.
    settle();
    QStringList chips;
    // Chips that were replaced may still exist but hidden, so only visible ones are counted.
    for (auto* chip : screen->findChildren<ClinicalStatusChip*>(QStringLiteral("privacy-notice-chip")))
        if (chip->isVisible())
            chips.append(chip->label());
    EXPECT_EQ(chips.size(), 7);
    EXPECT_EQ(chips.first(), QStringLiteral("Not written in मराठी yet"));
    EXPECT_EQ(screen->notice()->version, QStringLiteral("2026-12-14"));
}

TEST(PrivacyNoticeScreenTest, AFailedSaveClearsTheRunningMarkAndSaysSoBesideTheStatement)
{
    Notice n;
    n.failSaves = true;
    auto* screen = n.screen();
    Host host(screen);
    waitUntil([&] { return screen->notice().has_value(); });
    bool finished = false;
    // Connected before the save starts, so its end cannot be missed.
    QObject::connect(screen, &PrivacyNoticeScreen::saveFinished, [&finished] { finished = true; });
    screen->saveItem(4, QStringLiteral("Changed"), QString());
    // Holds only because the save has not finished when saveItem returns, so it is checked before
    // any events are handled.
    EXPECT_TRUE(screen->saving());
    waitUntil([&] { return finished; });
    settle();
    EXPECT_FALSE(screen->saving());
    EXPECT_EQ(screen->notice()->version, QStringLiteral("2026-08-05"));
    // The failed edit is not kept on the screen: statement 4 and the version above are still the
    // built-in ones.
    EXPECT_EQ(screen->notice()->items.at(4), PrivacyNotice::builtIn().items.at(4));
    auto* card = named<QWidget>(screen, QStringLiteral("privacy-notice-item-4"));
    ASSERT_NE(card, nullptr);
    // Looked for inside the card of statement 4, since the failure must show beside the statement
    // it concerns.
    EXPECT_NE(named<QWidget>(card, QStringLiteral("privacy-notice-save-failed")), nullptr);
    EXPECT_TRUE(named<ClinicalButton>(screen, QStringLiteral("privacy-notice-edit-4"))->isEnabled());
    EXPECT_FALSE(host.snackbars().contains(QStringLiteral("Saved as version 2026-12-14.")));
}

// ---- Privacy policy

TEST(PrivacyPolicyTest, TheMarkdownSubsetReadsAlikeWithEitherLineEnding)
{
    // Holds one of each case: a title, a heading, a line of spaces only, a two-item list, two
    // https links and one http link.
    const QString text = QStringLiteral(
        "# Halvyra Privacy Policy\n\n## Heading\n\n   \n\n- one\n- two [A](https://a.example/x) and [B](https://b.example)\n\n"
        "Plain [old](http://c.example) link.\n");
    QString windows = text;
    windows.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    const auto paragraphs = PrivacyPolicyDialog::parse(text);
    EXPECT_EQ(PrivacyPolicyDialog::parse(windows), paragraphs);
    // The heading, the list and the plain line. The title is left out, and blank lines, with or
    // without spaces, only separate.
    ASSERT_EQ(paragraphs.size(), 3);
    EXPECT_TRUE(paragraphs.at(0).heading);
    EXPECT_EQ(paragraphs.at(0).text, QStringLiteral("Heading"));
    EXPECT_EQ(paragraphs.at(1).text, QStringLiteral("• one\n• two A and B"));
    EXPECT_EQ(paragraphs.at(1).links,
              (QList<PrivacyPolicyDialog::Link>{{QStringLiteral("A"), QStringLiteral("https://a.example/x")},
                                                {QStringLiteral("B"), QStringLiteral("https://b.example")}}));
    // An http link is not turned into a link; its markup stays in the text as written.
    EXPECT_EQ(paragraphs.at(2).text, QStringLiteral("Plain [old](http://c.example) link."));
    EXPECT_TRUE(paragraphs.at(2).links.isEmpty());
    // In turn: not https, a user name before the host, no host, and another scheme.
    for (const char* bad : {"http://a.example", "https://user@a.example", "https:///x", "javascript:alert(1)"})
        EXPECT_FALSE(PrivacyPolicyDialog::isOpenable(QString::fromUtf8(bad))) << bad;
    // The shipped policy follows the structure.
    const auto shipped = PrivacyPolicyDialog::parse(PrivacyPolicyDialog::loadBundled());
    ASSERT_FALSE(shipped.isEmpty());
    // The title is dropped, so the first paragraph is the text that follows it.
    EXPECT_FALSE(shipped.first().heading);
    EXPECT_TRUE(std::any_of(shipped.begin(), shipped.end(), [](const auto& p) { return p.heading; }));
}

TEST(PrivacyPolicyTest, OnlyTheLinkThatFailedShowsItsAddressAndPressesWaitForTheOpening)
{
    // Each opening waits here with its callback, so the test decides when it ends and whether it
    // worked.
    QList<std::pair<QUrl, std::function<void(bool)>>> pending;
    PrivacyPolicyDialog::Options o;
    int loads = 0;
    o.load = [&loads]() -> std::optional<QString> {
        // The first load gives only spaces, which the dialog must treat as a failure and offer a
        // retry for; the second gives two links, A as number 0 and B as number 1.
        if (++loads == 1)
            return QStringLiteral("  ");
        return QStringLiteral("Read [A](https://a.example) or [B](https://b.example).");
    };
    o.launch = [&pending](const QUrl& url, std::function<void(bool)> done) { pending.append({url, std::move(done)}); };
    auto* host = new QWidget;
    Host h(host);
    QWidget* dialog = PrivacyPolicyDialog::open(host, o);
    ASSERT_NE(dialog, nullptr);
    auto* view = dialog->findChild<PrivacyPolicyDialog*>();
    ASSERT_NE(view, nullptr);
    waitUntil([&] { return named<QWidget>(view, QStringLiteral("privacy-policy-retry")) != nullptr; });
    EXPECT_TRUE(labels(view).contains(QStringLiteral("Could not load the bundled policy. Please retry.")));
    press(named<ClinicalButton>(view, QStringLiteral("privacy-policy-retry")));
    waitUntil([&] { return named<QWidget>(view, QStringLiteral("privacy-policy-link-1")) != nullptr; });

    press(named<ClinicalButton>(view, QStringLiteral("privacy-policy-link-1")));
    ASSERT_EQ(pending.size(), 1);
    EXPECT_TRUE(view->isOpening());
    // Called directly because the button is disabled, to show that openLink itself also refuses a
    // second opening.
    view->openLink(QStringLiteral("https://a.example"));  // ignored while B opens
    EXPECT_EQ(pending.size(), 1);
    EXPECT_FALSE(named<ClinicalButton>(view, QStringLiteral("privacy-policy-link-0"))->isEnabled());
    // Ends B's opening as failed and takes it off the list, so the next press is again the first
    // entry.
    pending.takeFirst().second(false);
    settle();
    EXPECT_EQ(view->failedAddress(), QStringLiteral("https://b.example"));
    const QStringList shown = labels(view);
    EXPECT_EQ(shown.count(QStringLiteral("Could not open this link. Copy the address into your browser:")), 1);
    EXPECT_TRUE(shown.contains(QStringLiteral("https://b.example")));
    EXPECT_FALSE(shown.contains(QStringLiteral("https://a.example")));
    press(named<ClinicalButton>(view, QStringLiteral("privacy-policy-link-0")));
    // The old failure is cleared as soon as another opening starts, before its result is known.
    EXPECT_FALSE(view->failedAddress());
    pending.takeFirst().second(true);
    settle();
    EXPECT_FALSE(view->failedAddress());
    EXPECT_FALSE(view->isOpening());
}

// ---- Where this clinic stands

TEST(ComplianceStatusScreenTest, TheSubtitleCountsWhatIsNotRecorded)
{
    SettableClock clock(Instant::fromUtc(2026, 6, 1, 4, 30, 0));
    ComplianceStatusService::Backend b;
    // An empty profile and no stored settings, with the built-in notice and default policy, so
    // what only the clinic can fill in stays unrecorded.
    b.doctorProfile = [] { return DoctorProfile(); };
    b.notice = [] { return PrivacyNotice::builtIn(); };
    b.policy = [] { return RetentionPolicy(); };
    b.getSetting = [](const QString&) { return std::optional<QString>(); };
    b.isGated = [] { return false; };
    b.clock = &clock;
    ComplianceStatusService service(b);
    auto* screen = new ComplianceStatusScreen(&service);
    Host host(screen);
    waitUntil([&] { return screen->status().has_value(); });
    settle();
    const QStringList shown = labels(&host.window);
    EXPECT_TRUE(shown.contains(QStringLiteral(
        "6 of these have not been recorded yet. They are shown as unrecorded rather than assumed.")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Not set up")));
    EXPECT_TRUE(shown.contains(QStringLiteral("It does not claim to be a medical device, and is not registered as one.")));
    int notRecorded = 0;
    // Adds 1 for each chip that reads "Not recorded"; the total must match the 6 in the subtitle.
    for (auto* chip : screen->findChildren<ClinicalStatusChip*>(QStringLiteral("compliance-chip")))
        notRecorded += chip->label() == QStringLiteral("Not recorded");
    EXPECT_EQ(notRecorded, 6);
}

}  // namespace

namespace {

// Pictures of the privacy pages for looking at, when HALVYRA_SCREENSHOT_DIR names a folder.
TEST(PrivacyScreenshots, ThePagesAsTheyOpen)
{
    const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
    // Without a folder the test is skipped, so an ordinary run writes no pictures.
    if (target.isEmpty())
        GTEST_SKIP() << "HALVYRA_SCREENSHOT_DIR not set";
    QDir().mkpath(target);
    // The window lives only for the length of one call, while the fixtures behind the screen are
    // declared outside and outlive it. The picture is taken after the screen is ready and laid
    // out.
    auto shoot = [&](QWidget* screen, const QString& name, const std::function<bool()>& ready) {
        Host host(screen);
        waitUntil(ready);
        settle();
        host.window.grab().save(target + QLatin1Char('/') + name + QStringLiteral(".png"));
    };
    Retention r;
    r.settings.insert(QStringLiteral("retention_policy"), QStringLiteral(R"({"medico_legal_years":12})"));
    auto* retention = r.screen();
    shoot(retention, QStringLiteral("retention-review"),
          [&] { return named<QWidget>(retention, QStringLiteral("retention-nothing-due")) != nullptr; });
    Notice n;
    PrivacyNotice hindi = PrivacyNotice::builtIn();
    hindi.localLanguage = QStringLiteral("हिन्दी");
    // Only the first statement gets Hindi text, so the picture shows a written statement next to
    // unwritten ones.
    hindi.items[0].bodyLocal = QStringLiteral("आपका नाम, संपर्क विवरण, जन्म तिथि और हर मुलाक़ात का नैदानिक रिकॉर्ड।");
    n.settings.insert(PrivacyNotice::kSettingKey, hindi.encode());
    auto* notice = n.screen();
    shoot(notice, QStringLiteral("privacy-notice"), [&] { return notice->notice().has_value(); });
    SettableClock clock(Instant::fromUtc(2026, 6, 1, 4, 30, 0));
    ComplianceStatusService::Backend b;
    // The registration runs out on 2026-07-01, 30 days after the clock's 2026-06-01, so the page
    // has a date close at hand to show.
    b.doctorProfile = [] {
        return DoctorProfile()
            .with(DoctorProfile::Field::clinicalEstablishmentRegNo, QStringLiteral("CE/42"))
            .with(DoctorProfile::Field::registrationValidUntil, QStringLiteral("2026-07-01"));
    };
    b.notice = [] { return PrivacyNotice::builtIn(); };
    b.policy = [] { return RetentionPolicy(); };
    b.getSetting = [](const QString&) { return std::optional<QString>(); };
    b.isGated = [] { return true; };
    b.clock = &clock;
    ComplianceStatusService service(b);
    auto* compliance = new ComplianceStatusScreen(&service);
    shoot(compliance, QStringLiteral("where-clinic-stands"), [&] { return compliance->status().has_value(); });
    // Nothing to wait for here, so it is ready at once; the settling in shoot is enough.
    shoot(new TermsAndConditionsScreen, QStringLiteral("terms"), [] { return true; });
    auto* page = new QWidget;
    // Not done through shoot: the dialog is opened over a page that is already in a window, and
    // the whole window is pictured with the dialog on top.
    Host host(page);
    QWidget* dialog = PrivacyPolicyDialog::open(page);
    ASSERT_NE(dialog, nullptr);
    waitUntil([&] { return named<QWidget>(dialog, QStringLiteral("privacy-policy-heading")) != nullptr; });
    settle();
    host.window.grab().save(target + QStringLiteral("/privacy-policy.png"));
}

}  // namespace
