/*
 * Checks the wording of the pages shown when clinical start-up cannot go on, and the rows of the
 * start-up notice bar. The page tests compare the static text functions with full sentences, then
 * build the widget and read its state view through StartupStatePage. The bar tests record into the
 * static ClinicalStartupNotices list, pump the event loop and read the resulting labels by object
 * name. That list outlives a single test, so the bar's fixture empties it around each one.
 */
#include "screens/clinical_startup_failure_screen.h"
#include "screens/startup_state_page.h"
#include "screens/unsupported_clinical_platform_screen.h"
#include "services/clinical_startup_notices.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "screens/clinical_startup_notice_bar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QCoreApplication>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

// Empties the list through the same dismiss call the tests use, one id at a time.
void clearNotices()
{
    for (const ClinicalStartupNotice& n : ClinicalStartupNotices::notices())
        ClinicalStartupNotices::dismiss(n.id);
}

// Several passes, because handling one queued event can queue another that only a later pass
// delivers.
void pump()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// The body is derived from the id, for example "body of database-key-lost". Without a detail
// argument the notice carries no detail at all, which is different from an empty one.
ClinicalStartupNotice notice(const char* id, ClinicalNoticeSeverity severity, const char* title,
                             std::optional<QString> detail = std::nullopt)
{
    return ClinicalStartupNotice{QString::fromLatin1(id), severity, QString::fromLatin1(title),
                                 QStringLiteral("body of ") + QString::fromLatin1(id), std::move(detail)};
}

// Searches the whole subtree and returns the texts in object-tree order, so comparing the list
// checks row order as well as content. Hidden labels are included.
QStringList texts(const QWidget* root, const char* name)
{
    QStringList out;
    for (const ClinicalTextLabel* label : root->findChildren<ClinicalTextLabel*>(QString::fromLatin1(name)))
        out.append(label->text());
    return out;
}

TEST(UnsupportedClinicalPlatformScreenTest, TitleAndParagraphsFollowThePlatformAndTheReason)
{
    const QString helloLong = QStringLiteral(
        "Set up Windows Hello on this PC — open Settings > Accounts > Sign-in options and add a PIN or fingerprint, then "
        "reopen Halvyra. Patient records stay locked to this device, which is why a device sign-in is required.");
    const QString helloShort = QStringLiteral(
        "Set up Windows Hello on this PC — open Settings > Accounts > Sign-in options and add a PIN or fingerprint, then "
        "reopen Halvyra.");
    struct Case {
        ClinicalRuntimePlatform platform;
        std::optional<QString> reason;
        QString title;
        QStringList paragraphs;
    };
    const QString securityTitle = QStringLiteral("Required clinical security requirements unavailable");
    // Only Windows gets the Windows Hello paragraph. With no reason it is the long form; with the
    // biometric reason the opening paragraph already explains the screen lock, the short form
    // follows, and the reason is quoted last with its capitals kept. On Linux the reason
    // "whatever" must not appear anywhere in the text.
    const std::vector<Case> cases{
        {ClinicalRuntimePlatform::windows, std::nullopt, securityTitle,
         {QStringLiteral("Clinical storage and sync were not opened because the required hardware-backed security "
                         "profile is unavailable on Windows."),
          helloLong}},
        {ClinicalRuntimePlatform::windows, QStringLiteral("No BIOMETRIC enrolled"), securityTitle,
         {QStringLiteral("Patient records are encrypted against this device's own screen lock, and no screen lock is "
                         "set, so nothing clinical was opened."),
          helloShort, QStringLiteral("The device reported: No BIOMETRIC enrolled")}},
        {ClinicalRuntimePlatform::android, std::nullopt, securityTitle,
         {QStringLiteral("Clinical storage and sync were not opened because the required hardware-backed security "
                         "profile is unavailable on Android.")}},
        {ClinicalRuntimePlatform::linux, QStringLiteral("whatever"), QStringLiteral("Unsupported clinical platform"),
         {QStringLiteral("Clinical storage and sync are unavailable on Linux. Use Halvyra on Android or Windows.")}},
        {ClinicalRuntimePlatform::other, std::nullopt, QStringLiteral("Unsupported clinical platform"),
         {QStringLiteral("Clinical storage and sync are unavailable on this platform. Use Halvyra on Android or Windows.")}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UnsupportedClinicalPlatformScreen::title(c.platform), c.title);
        // Joining with a blank line makes the comparison cover the order of the paragraphs and
        // their separator too.
        EXPECT_EQ(UnsupportedClinicalPlatformScreen::message(c.platform, c.reason), c.paragraphs.join(QStringLiteral("\n\n")));
    }
    UnsupportedClinicalPlatformScreen screen(ClinicalRuntimePlatform::windows, std::nullopt);
    const ClinicalStateView* state = StartupStatePage::stateViewOf(&screen);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->kind(), ClinicalStateKind::blockingError);
    // An empty action list means the state view offers no button that would lead past the error.
    EXPECT_TRUE(state->actionsInOrder().isEmpty());
}

TEST(ClinicalStartupFailureScreenTest, SaysWhatToDoAndNamesTheStageStartUpStoppedAt)
{
    const QStringList paragraphs = ClinicalStartupFailureScreen::message(QStringLiteral("migrations")).split(QStringLiteral("\n\n"));
    // Fatal on a wrong count, because the checks below index up to paragraph 4.
    ASSERT_EQ(paragraphs.size(), 5);
    EXPECT_EQ(paragraphs[0], QStringLiteral("Halvyra could not finish opening its local services. Patient records cannot "
                                            "be used in this session."));
    // The address is read from the class, so this checks the sentence around it and not the
    // address itself.
    EXPECT_EQ(paragraphs[3], QStringLiteral("If this screen returns, contact ") + ClinicalStartupFailureScreen::supportEmail()
                                 + QStringLiteral(". Describe what happened before startup failed; do not email patient "
                                                  "records, passwords, or backup files."));
    EXPECT_EQ(paragraphs[4], QStringLiteral("Startup stopped at: migrations."));
    // A null stage drops the last paragraph instead of leaving "Startup stopped at" with nothing
    // after it: 4 paragraphs, not 5.
    EXPECT_EQ(ClinicalStartupFailureScreen::message(QString()).split(QStringLiteral("\n\n")).size(), 4);

    ClinicalStartupFailureScreen screen(QStringLiteral("database"));
    const ClinicalStateView* state = StartupStatePage::stateViewOf(&screen);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->kind(), ClinicalStateKind::blockingError);
    EXPECT_TRUE(state->actionsInOrder().isEmpty());
}

// Clears before the test so that earlier rows are not counted, and after it so that nothing leaks
// even when a failed ASSERT ends the body early.
class NoticeBarTest : public ::testing::Test {
protected:
    void SetUp() override { clearNotices(); }
    void TearDown() override { clearNotices(); }
};

TEST_F(NoticeBarTest, RowsFollowTheListMostSevereFirstAndDismissingTheLastRemovesTheBlock)
{
    ClinicalStartupNoticeBar bar;
    bar.show();
    // With no notices the bar stays hidden although show() was just called on it.
    EXPECT_TRUE(bar.isHidden());
    ClinicalStartupNotices::record(notice("plaintext-database-migrated", ClinicalNoticeSeverity::informational,
                                          "Your clinic database is now encrypted", QStringLiteral("/data/clinic.db.bak")));
    ClinicalStartupNotices::record(notice("database-key-lost", ClinicalNoticeSeverity::serious, "first title"));
    // Same id as the record before it, so it replaces "first title": three records give two rows.
    // The serious notice comes first although the informational one was recorded earlier.
    ClinicalStartupNotices::record(notice("database-key-lost", ClinicalNoticeSeverity::serious,
                                          "This clinic could not be opened, and a new empty one was made"));
    pump();
    EXPECT_FALSE(bar.isHidden());
    EXPECT_EQ(texts(&bar, "notice-title"),
              (QStringList{"This clinic could not be opened, and a new empty one was made",
                           "Your clinic database is now encrypted"}));
    EXPECT_EQ(texts(&bar, "notice-detail"), QStringList{"/data/clinic.db.bak"}) << "only the notice with a detail shows one";
    EXPECT_TRUE(bar.findChildren<ClinicalTextLabel*>(QStringLiteral("notice-detail")).value(0)->isSelectable());

    const auto closes = bar.findChildren<QWidget*>(QStringLiteral("notice-dismiss"));
    ASSERT_EQ(closes.size(), 2);
    EXPECT_EQ(closes[0]->toolTip(), QStringLiteral("Dismiss notice: This clinic could not be opened, and a new empty one was made"));
    // Dismissed through the list and not by clicking, which shows that the bar follows the list
    // itself.
    ClinicalStartupNotices::dismiss(QStringLiteral("database-key-lost"));
    ClinicalStartupNotices::dismiss(QStringLiteral("plaintext-database-migrated"));
    pump();
    EXPECT_TRUE(bar.shownNotices().isEmpty());
    EXPECT_TRUE(bar.isHidden());
}

TEST_F(NoticeBarTest, APageInsideAPageThatShowsTheBarShowsNoSecondBar)
{
    ClinicalStartupNotices::record(notice("database-key-lost", ClinicalNoticeSeverity::serious, "title"));
    auto* innerBody = new QWidget;
    auto* inner = new ClinicalScaffold(innerBody);
    auto* innerBar = new ClinicalStartupNoticeBar;
    // The inner bar is in place before the outer page exists, so it cannot know at construction
    // that it will be nested.
    inner->setNoticeBar(innerBar);
    ClinicalScaffold outer(inner);
    auto* outerBar = new ClinicalStartupNoticeBar;
    outer.setNoticeBar(outerBar);
    outer.resize(900, 700);
    outer.show();
    pump();
    EXPECT_EQ(outerBar->shownNotices().size(), 1);
    EXPECT_TRUE(innerBar->isNested());
    // The list still holds one notice, but only the outer bar shows it; otherwise the user would
    // see it twice.
    EXPECT_TRUE(innerBar->shownNotices().isEmpty());
}

}  // namespace
