/*
 * Puts the progress, state view, text label and snackbar widgets into chosen states and checks
 * what they report, what assistive technology is told and where things are laid out. Widgets whose
 * size matters are shown at a given size first, and pump() is called where a change needs event
 * handling to take effect. The snackbar tests follow one path: ClinicalSnackbar::show returns a
 * controller, its closed signal gives the reason for closing, and ClinicalSnackbar::current tells
 * which message holds the window.
 */
#include "widget_test_support.h"
#include "support/wait_until.h"

#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QVBoxLayout>

#include <QPointer>
#include <QTest>

// Adds nothing to WidgetTest; the separate name groups these tests into a suite of their own.
class FeedbackTest : public WidgetTest {};

// The percent is rounded to a whole number with halves going up: 0.125 is 12.5 and gives "13%",
// while 0.994 is 99.4 and stays "99%". A missing value gives an empty text, not "0%".
TEST_F(FeedbackTest, ProgressPercentAndDetailLine)
{
    const struct {
        std::optional<double> value;
        const char* percent;
    } cases[] = {{0.426, "43%"}, {0.0, "0%"}, {1.0, "100%"}, {0.125, "13%"}, {0.994, "99%"}, {std::nullopt, ""}};
    for (const auto& c : cases)
        EXPECT_EQ(ClinicalProgress::percentText(c.value), QString::fromUtf8(c.percent));
    ClinicalProgress progress(QStringLiteral("Importing"), 0.426);
    progress.setDetail(QStringLiteral("120 rows"));
    // Detail and percent are joined by a middle dot; once the value is gone below, the separator
    // goes with the percent and only "120 rows" is left.
    EXPECT_EQ(progress.detailLine(), QStringLiteral("120 rows · 43%"));
    EXPECT_TRUE(progress.showsBar());
    EXPECT_FALSE(progress.showsCircle());
    EXPECT_EQ(progress.accessibleName(), QStringLiteral("Importing"));
    // The description carries the percent alone, without the detail text.
    EXPECT_EQ(progress.accessibleDescription(), QStringLiteral("43%"));
    // Without a value there is no fraction to draw, so the circle takes the bar's place.
    progress.setValue(std::nullopt);
    EXPECT_EQ(progress.detailLine(), QStringLiteral("120 rows"));
    EXPECT_TRUE(progress.showsCircle());
    EXPECT_FALSE(progress.showsBar());
    // The value is set again first, so the circle seen afterwards comes from the inline setting
    // and not from a missing value.
    progress.setValue(0.5);
    progress.setInline(true);
    EXPECT_TRUE(progress.showsCircle());
    EXPECT_FALSE(progress.showsBar());
}

TEST_F(FeedbackTest, StateViewLayoutByKind)
{
    ClinicalStateView loading(ClinicalStateKind::loading, QStringLiteral("Opening"));
    EXPECT_FALSE(loading.hasTitleLine());
    // A loading view holds a progress widget and has no title line.
    EXPECT_NE(loading.findChild<ClinicalProgress*>(), nullptr);

    ClinicalStateView error(ClinicalStateKind::recoverableError, QStringLiteral("Could not load"));
    // A message made only of spaces counts as no message, so no empty line takes up room.
    error.setMessage(QStringLiteral("   "));
    EXPECT_FALSE(error.showsMessage());
    // A recoverable error is presented in the info tone, with that tone's wording; the blocking
    // error further down gets "Important" instead.
    EXPECT_EQ(error.card()->tone(), ClinicalCardTone::info);
    EXPECT_EQ(error.card()->toneLineText(), QStringLiteral("Information"));
    auto* secondary = new ClinicalButton(QStringLiteral("Details"), ClinicalButtonVariant::secondary, [] {});
    error.setSecondaryAction(secondary);
    // With no primary action set, the list holds the secondary one alone, with no null entry for
    // the missing button.
    ASSERT_EQ(error.actionsInOrder().size(), 1);
    auto* primary = new ClinicalButton(QStringLiteral("Try again"), ClinicalButtonVariant::primary, [] {});
    error.setPrimaryAction(primary);
    show(&error, 700, 500);
    ASSERT_EQ(error.actionsInOrder(), (QList<ClinicalButton*>{secondary, primary}));
    // A button's own x is relative to its direct parent, so both are mapped to the view before
    // they are compared.
    EXPECT_LT(secondary->mapTo(&error, QPoint(0, 0)).x(), primary->mapTo(&error, QPoint(0, 0)).x());
    // Nothing has set the bounded height yet, so this checks the default: the content sits in a
    // scroll wrapper until setBoundedHeight(false) takes it out.
    EXPECT_TRUE(error.isScrollWrapped());
    error.setBoundedHeight(false);
    EXPECT_FALSE(error.isScrollWrapped());
    // A recoverable error is marked as a live region; the warning below is not, so the marking
    // depends on the kind.
    EXPECT_TRUE(ClinicalAccessibility::isLiveRegion(&error));

    ClinicalStateView warning(ClinicalStateKind::warning, QStringLiteral("Check"));
    EXPECT_EQ(warning.card()->toneLineText(), QStringLiteral("Needs attention"));
    EXPECT_FALSE(ClinicalAccessibility::isLiveRegion(&warning));
    ClinicalStateView blocking(ClinicalStateKind::blockingError, QStringLiteral("Stop"));
    EXPECT_EQ(blocking.card()->toneLineText(), QStringLiteral("Important"));
}

// The card of a state view is narrower than a wide page (at most 552): its wrapped title and
// message still get the height of every line at the width they are drawn in, in a scrolling
// and in a growing view (the start-up gate's card lost the last line of its message).
TEST_F(FeedbackTest, StateViewShowsEveryLineOfItsText)
{
    const QString title = QStringLiteral("Device access check is not available in this build");
    const QString message = QStringLiteral("This build does not check this device with the clinic registry yet. The clinic database is "
                                           "open and encrypted on this device. Not configured: clinic registry, Drive sync, LAN sync.");
    // Four runs in all: a bounded and a growing view, each at both window widths. The trace names
    // the run when a check fails.
    for (bool bounded : {true, false}) {
        for (int width : {700, 1000}) {
            SCOPED_TRACE(std::string(bounded ? "bounded " : "growing ") + std::to_string(width));
            QWidget window;
            auto* column = new QVBoxLayout(&window);
            auto* view = new ClinicalStateView(ClinicalStateKind::warning, title);
            view->setMessage(message);
            view->setBoundedHeight(bounded);
            column->addWidget(view);
            // The stretch takes the spare height of the 900 high window. Without it the growing
            // view could be pulled taller than it asked to be, and a height that is too small
            // would go unnoticed.
            if (!bounded)
                column->addStretch(1);
            show(&window, width, 900);
            const QList<ClinicalTextLabel*> labels = view->findChildren<ClinicalTextLabel*>();
            // Title and message are at least two labels. Without this check an empty list would
            // skip the loop and the test would pass having checked nothing.
            ASSERT_GE(labels.size(), 2);
            for (ClinicalTextLabel* label : labels) {
                // The needed height is asked for at the label's real width, since a narrower label
                // wraps into more lines than the window's width suggests.
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
                EXPECT_GT(label->lineCount(), 0);
            }
        }
    }
}

// A "\n" in a label's text starts a new line, as the text says.
TEST_F(FeedbackTest, LineBreaksInLabelTextStartNewLines)
{
    ClinicalTextLabel one(QStringLiteral("Rest for two days."), nullptr);
    ClinicalTextLabel two(QStringLiteral("Rest for two days.\nParacetamol 500 mg if fever."), nullptr);
    ClinicalTextLabel blank(QStringLiteral("First\n\nThird"), nullptr);
    // At 900 wide these short texts have no need to wrap, so the line counts below come from the
    // breaks alone.
    for (ClinicalTextLabel* label : {&one, &two, &blank})
        show(label, 900, 200);
    EXPECT_EQ(one.lineCount(), 1);
    EXPECT_EQ(two.lineCount(), 2);
    // Two breaks in a row leave an empty line between them, and it counts as a line: "First",
    // nothing, "Third".
    EXPECT_EQ(blank.lineCount(), 3);
    // Two lines need twice the height of one; the tolerance of 1 pixel leaves room for rounding.
    EXPECT_NEAR(two.heightForWidth(900), 2 * one.heightForWidth(900), 1);
    EXPECT_EQ(two.text(), QStringLiteral("Rest for two days.\nParacetamol 500 mg if fever.")) << "the text itself is kept";
    EXPECT_LT(two.sizeHint().width(), ClinicalTextLabel(QStringLiteral("Rest for two days. Paracetamol 500 mg if fever."), nullptr).sizeHint().width())
        << "the natural width is the widest line";
}

TEST_F(FeedbackTest, SnackbarWithoutActionClosesAfterItsDuration)
{
    QWidget window;
    show(&window, 600, 400);
    // A QPointer turns null if the controller is deleted, so closing by itself cannot leave a
    // dangling pointer here.
    QPointer<ClinicalSnackbarController> bar = ClinicalSnackbar::show(&window, QStringLiteral("Saved"), ClinicalStatusTone::success,
                                                                      QString(), 60);
    ASSERT_TRUE(bar);
    EXPECT_TRUE(bar->closesByItself());
    EXPECT_EQ(bar->durationMs(), 60);
    std::optional<ClinicalSnackbarController::Reason> reason;
    // Connected before the wait begins, so the close is recorded however soon it comes.
    QObject::connect(bar, &ClinicalSnackbarController::closed, [&](auto r) { reason = r; });
    // The accessible name adds the tone in words, since a listener cannot see the colour.
    EXPECT_EQ(bar->widget()->accessibleName(), QStringLiteral("Saved, success"));
    // Must be an ASSERT: the next line dereferences the optional, which is empty if the snackbar
    // never closed.
    ASSERT_TRUE(waitUntil([&] { return reason.has_value(); }));
    EXPECT_EQ(*reason, ClinicalSnackbarController::Reason::timeout);
    EXPECT_EQ(ClinicalSnackbar::current(&window), nullptr);
}

TEST_F(FeedbackTest, SnackbarWithAnActionStaysUntilActedOn)
{
    QWidget window;
    show(&window, 600, 400);
    int acted = 0;
    ClinicalSnackbarController* bar = ClinicalSnackbar::show(&window, QStringLiteral("Bill saved"), ClinicalStatusTone::info,
                                                             QStringLiteral("Review"), 30, [&] { ++acted; });
    // A duration of 30 ms was passed, but the action overrides it: a message that asks for a
    // decision does not time out.
    EXPECT_FALSE(bar->closesByItself());
    // Five times the duration passed in, so a timer that had been started would have fired by now.
    QTest::qWait(150);
    ASSERT_EQ(ClinicalSnackbar::current(&window), bar);
    EXPECT_TRUE(bar->isOpen());
    std::optional<ClinicalSnackbarController::Reason> reason;
    QObject::connect(bar, &ClinicalSnackbarController::closed, [&](auto r) { reason = r; });
    QTest::mouseClick(bar->widget()->actionButton(), Qt::LeftButton);
    EXPECT_EQ(acted, 1);
    // Checked straight after the click with no waiting, so the closed signal has to be emitted
    // while the click is handled.
    EXPECT_EQ(reason, ClinicalSnackbarController::Reason::action);
}

TEST_F(FeedbackTest, TheLatestSnackbarWins)
{
    QWidget window;
    show(&window, 600, 400);
    ClinicalSnackbarController* first = ClinicalSnackbar::show(&window, QStringLiteral("One"), ClinicalStatusTone::neutral);
    std::optional<ClinicalSnackbarController::Reason> reason;
    QObject::connect(first, &ClinicalSnackbarController::closed, [&](auto r) { reason = r; });
    // Showing a second message closes the first within this call, so the reason is already set on
    // the next line without a pump.
    ClinicalSnackbarController* second = ClinicalSnackbar::show(&window, QStringLiteral("Two"), ClinicalStatusTone::danger);
    EXPECT_EQ(reason, ClinicalSnackbarController::Reason::hide);
    EXPECT_EQ(ClinicalSnackbar::current(&window), second);
    pump();
    const QList<ClinicalSnackbar*> shown = window.findChildren<ClinicalSnackbar*>();
    int visible = 0;
    // Counts visible snackbars instead of the list's size, as a replaced one may still exist as a
    // hidden child.
    for (ClinicalSnackbar* s : shown)
        visible += s->isVisible() ? 1 : 0;
    EXPECT_EQ(visible, 1);
    // Floating, inset 16 from the window's edges.
    ClinicalSnackbar* bar = second->widget();
    EXPECT_GT(bar->geometry().left(), 0);
    EXPECT_LT(bar->geometry().bottom(), window.height());
    second->dismiss();
}

// A message over a page with bottom actions (a form's Cancel and Save) floats above them, so
// that they can be pressed while it shows; the window's resize keeps it there.
TEST_F(FeedbackTest, ASnackbarLeavesThePagesBottomActionsUncovered)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // Without margins the page's actions reach down to the window's bottom area, where a snackbar
    // would otherwise cover them.
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(new QWidget);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary, [] {});
    auto* save = new ClinicalButton(QStringLiteral("Save patient"), ClinicalButtonVariant::primary, [] {});
    page->setActions({cancel, save});
    layout->addWidget(page);
    show(&window, 900, 600);
    ClinicalSnackbarController* bar = ClinicalSnackbar::show(&window, QStringLiteral("Failed to register patient."),
                                                             ClinicalStatusTone::danger);
    pump();
    // The first size is the one already shown and checks the initial placement; the second checks
    // that the snackbar is placed anew after a resize.
    for (const QSize size : {QSize(900, 600), QSize(700, 500)}) {
        window.resize(size);
        pump();
        // Only the area 8 pixels inside the widget's edges counts as covering, so a widget 400 by
        // 64 is tested as 384 by 48 and its outer rim may touch a button.
        const QRect shown = bar->widget()->geometry().marginsRemoved(QMargins(8, 8, 8, 8));
        for (QWidget* b : {static_cast<QWidget*>(cancel), static_cast<QWidget*>(save)}) {
            // A hidden button would make the overlap check meaningless.
            ASSERT_TRUE(b->isVisible());
            const QRect button(b->mapTo(&window, QPoint(0, 0)), b->size());
            EXPECT_FALSE(shown.intersects(button)) << size.width();
        }
        // Moving up to clear the buttons must not push the message out through the top of the
        // window.
        EXPECT_GT(shown.top(), 0);
    }
}
