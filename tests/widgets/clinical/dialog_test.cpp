/*
 * Drives modal dialogs and bottom action sheets through a real shown window, using simulated keys
 * and clicks as well as direct calls. A small shell puts a navigator with one base page in that
 * window, so a route count of 2 means a modal is open and 1 means it has closed. Closing is
 * observed through a callback that stores its argument in a nested optional. Tests that open a
 * modal pump before they inspect it. Placement, text scaling and tone are checked by comparing
 * computed values.
 */
#include "widget_test_support.h"

#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_icon_button.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_modal_barrier.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

namespace {

// Builds the window on construction, so a test can open a modal straight away. Tests create a
// fresh one for each case, which stops routes left over from one case affecting the next.
struct Shell {
    QWidget window;
    ClinicalNavigator* nav;
    Shell(int width = 800, int height = 600)
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator();
        layout->addWidget(new ClinicalEscapeIsBack(nav, nav));
        // The base page keeps the route count at 1 when no modal is open; the counts expected in
        // the tests depend on it.
        nav->push(new QWidget());
        window.resize(width, height);
        window.show();
        // QApplication::focusWidget() reports a widget only while one of the application's windows
        // is active, so the focus checks need this activation.
        QApplication::setActiveWindow(&window);
        QApplication::processEvents();
    }
    // Searches the navigator's descendants at every call, so it finds a barrier created after the
    // shell. The result is null if there is none, so open a modal before calling tapBarrier().
    ClinicalModalBarrier* barrier() const { return nav->findChild<ClinicalModalBarrier*>(); }
    void tapBarrier() const
    {
        // The point is relative to the barrier and lies inside even the smallest dialog margins
        // (12 across, 16 down), so the click lands beside the dialog and not on it.
        QTest::mouseClick(barrier(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    }
};

} // namespace

class DialogTest : public WidgetTest {};

TEST_F(DialogTest, NonDismissibleDialogClosesOnlyThroughItsActions)
{
    Shell shell;
    // The outer optional says whether the callback ran, the inner one whether the dialog returned
    // a value. Still open is an empty outer; closed without an answer is a set outer holding an
    // empty inner.
    std::optional<std::optional<QVariant>> result;
    auto* finish = new ClinicalButton(QStringLiteral("Finish import"), ClinicalButtonVariant::primary);
    ClinicalDialog* dialog = nullptr;
    // The dialog pointer is filled in when this builder runs, so it is checked for null after the
    // pump, before its first use.
    showClinicalDialogRoute([&](QWidget*) {
        dialog = new ClinicalDialog(ClinicalDialogKind::form, QStringLiteral("Import running"), QStringLiteral("Finish or discard."),
                                    nullptr, {finish}, false);
        return dialog;
    }, shell.nav, false, [&](std::optional<QVariant> r) { result = r; });
    // The navigator is looked up from the button at press time, when the button already sits
    // inside the opened route.
    finish->setOnPressed([&] { ClinicalNavigator::of(finish)->pop(QVariant(QStringLiteral("finished"))); });
    pump();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->hasCloseButton());
    EXPECT_TRUE(dialog->hasFocus() || dialog->isAncestorOf(QApplication::focusWidget()));
    QTest::keyClick(dialog, Qt::Key_Escape);
    shell.tapBarrier();
    // Escape and the barrier tap have already been tried; a false return here means the navigator
    // also refuses a polite pop. The explicit pop() in the button handler still works.
    EXPECT_FALSE(shell.nav->maybePop());
    EXPECT_EQ(shell.nav->routeCount(), 2);
    EXPECT_FALSE(result.has_value());
    QTest::mouseClick(finish, Qt::LeftButton);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, QVariant(QStringLiteral("finished")));
    EXPECT_EQ(shell.nav->routeCount(), 1);
}

TEST_F(DialogTest, DismissibleDialogClosesWithoutResultOnEscapeBarrierAndCloseButton)
{
    // Way 0 is Escape, 1 is the barrier and 2 is the close button. Each closes its own dialog, so
    // each needs its own shell.
    for (int way = 0; way < 3; ++way) {
        Shell shell;
        std::optional<std::optional<QVariant>> result;
        ClinicalDialog* dialog = showClinicalDialog(shell.nav, QStringLiteral("About"), ClinicalDialogKind::information, {},
                                                    QStringLiteral("Version"), nullptr,
                                                    [&](std::optional<QVariant> r) { result = r; });
        pump();
        EXPECT_TRUE(dialog->hasCloseButton());
        EXPECT_FALSE(dialog->showsActions());
        if (way == 0)
            QTest::keyClick(dialog, Qt::Key_Escape);
        else if (way == 1)
            shell.tapBarrier();
        else
            QTest::mouseClick(dialog->findChild<ClinicalIconButton*>(), Qt::LeftButton);
        // Nothing is pumped after the input, so the callback must have run by the time the key
        // press or click returns. The assert also guards the dereference on the next line.
        ASSERT_TRUE(result.has_value()) << way;
        EXPECT_FALSE(result->has_value()) << way;
        EXPECT_EQ(shell.nav->routeCount(), 1);
    }
}

TEST_F(DialogTest, Placement)
{
    // The margins switch between widths 599 and 600, so both sides of the boundary are pinned.
    // QMargins takes left, top, right, bottom.
    EXPECT_EQ(ClinicalDialog::marginsFor(599), QMargins(12, 16, 12, 16));
    EXPECT_EQ(ClinicalDialog::marginsFor(600), QMargins(40, 24, 40, 24));
    {
        Shell shell(599, 700);
        ClinicalDialog* d = showClinicalDialog(shell.nav, QStringLiteral("T"), ClinicalDialogKind::confirmation, {});
        pump();
        // Narrow margins take 12 from each side: 599 - 24 = 575.
        EXPECT_EQ(d->width(), 599 - 24);
    }
    {
        Shell shell(1200, 700);
        ClinicalDialog* d = showClinicalDialog(shell.nav, QStringLiteral("T"), ClinicalDialogKind::confirmation, {});
        pump();
        // Wide margins would leave 1200 - 80 = 1120, but the width stops at 640. The dialog is
        // then centred, at x = 280.
        EXPECT_EQ(d->width(), 640);
        EXPECT_EQ(d->x(), (1200 - 640) / 2);
    }
    {
        // A 300-high screen still allows 240 of height.
        Shell shell(800, 300);
        auto* tall = new QLabel(QStringLiteral("x"));
        // Content taller than the window makes the height limit, not the content, decide the
        // result.
        tall->setMinimumHeight(900);
        ClinicalDialog* d = showClinicalDialog(shell.nav, QStringLiteral("T"), ClinicalDialogKind::form, {},
                                               QString(), tall);
        pump();
        // Height 300 less 24 above and below gives 252. At 200 the same sum gives 152, so the
        // minimum of 240 applies instead.
        EXPECT_EQ(d->placementFor(QSize(800, 300)).height(), 252);
        EXPECT_EQ(d->placementFor(QSize(800, 200)).height(), 240);
    }
}

// A line shown after the dialog opened (a status, a result) grows the dialog instead of
// hiding below its actions; a dialog held shut for a while has no close control meanwhile.
TEST_F(DialogTest, ContentShownLaterIsPlacedAndADialogCanBeHeldShut)
{
    Shell shell(800, 600);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    auto* later = new QLabel(QStringLiteral("Later"));
    later->setMinimumHeight(120);
    // Hiding the label explicitly keeps it hidden when its parent is shown; otherwise it would
    // already count in the first height.
    later->setVisible(false);
    layout->addWidget(new QLabel(QStringLiteral("First")));
    layout->addWidget(later);
    ClinicalDialog* d = showClinicalDialog(shell.nav, QStringLiteral("T"), ClinicalDialogKind::form, {},
                                           QStringLiteral("Message"), content);
    pump();
    const int before = d->height();
    later->setVisible(true);
    pump();
    // At least 120 rather than exactly 120, because the layout may add spacing around the revealed
    // label.
    EXPECT_GE(d->height(), before + 120);
    EXPECT_EQ(d->height(), d->placementFor(shell.nav->size()).height());

    d->setMessage(QStringLiteral("Another message"));
    QStringList texts;
    // Labels are gathered by type, so the new message is looked for among all of them rather than
    // at a fixed position.
    for (auto* label : d->findChildren<ClinicalTextLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Another message")));
    d->setDismissible(false);
    // The button is still found here, so holding the dialog shut hides it and does not delete it.
    // That lets the later setDismissible(true) show it again.
    EXPECT_FALSE(d->findChild<ClinicalIconButton*>()->isVisible());
    QTest::keyClick(d, Qt::Key_Escape);
    EXPECT_FALSE(shell.nav->maybePop());
    EXPECT_EQ(shell.nav->routeCount(), 2);
    d->setDismissible(true);
    EXPECT_TRUE(d->findChild<ClinicalIconButton*>()->isVisible());
    QTest::keyClick(d, Qt::Key_Escape);
    EXPECT_EQ(shell.nav->routeCount(), 1);
}

TEST_F(DialogTest, BodyAndScrolling)
{
    // A message of spaces alone counts as no message, so no gap is reserved above the content.
    // With real text the gap is 16.
    ClinicalDialog blank(ClinicalDialogKind::form, QStringLiteral("T"), QStringLiteral("  "), new QLabel(QStringLiteral("content")));
    EXPECT_FALSE(blank.showsMessage());
    EXPECT_EQ(blank.messageContentGap(), 0);
    ClinicalDialog both(ClinicalDialogKind::form, QStringLiteral("T"), QStringLiteral("Message"), new QLabel(QStringLiteral("content")));
    EXPECT_EQ(both.messageContentGap(), 16);
    // The switch to scrolling as one lies above 1.4 and no higher than 1.5. A new dialog is built
    // after each override, so it is created under the scale being tested.
    AppTheme::setTextScaleOverride(1.4);
    EXPECT_FALSE(ClinicalDialog(ClinicalDialogKind::form, QStringLiteral("T")).scrollsAsOne());
    AppTheme::setTextScaleOverride(1.5);
    EXPECT_TRUE(ClinicalDialog(ClinicalDialogKind::form, QStringLiteral("T")).scrollsAsOne());
    EXPECT_EQ(ClinicalDialogPresentation::of(ClinicalDialogKind::destructive).tone, ClinicalStatusTone::danger);
    EXPECT_EQ(ClinicalDialogPresentation::of(ClinicalDialogKind::form).tone, ClinicalStatusTone::neutral);
}

// A form dialog opens with its first field taking the typing; one of buttons only keeps the
// focus on itself.
TEST_F(DialogTest, AFormDialogOpensOnItsFirstField)
{
    Shell shell;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* first = new QLineEdit;
    auto* second = new QLineEdit;
    column->addWidget(first);
    column->addWidget(second);
    auto* save = new ClinicalButton(QStringLiteral("Save"), ClinicalButtonVariant::primary, [] {});
    ClinicalDialog* d = showClinicalDialog(shell.nav, QStringLiteral("Retention policy"), ClinicalDialogKind::form, {save},
                                           QString(), content);
    pump();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), first);
    // The key goes to whichever widget has focus, since Tab moves on from there.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), second);
    // Closes the form first, so the confirmation opens over the base page and its focus is judged
    // separately.
    shell.nav->maybePop();
    pump();

    auto* yes = new ClinicalButton(QStringLiteral("Yes"), ClinicalButtonVariant::primary, [] {});
    ClinicalDialog* sure = showClinicalDialog(shell.nav, QStringLiteral("Sure?"), ClinicalDialogKind::confirmation, {yes});
    pump();
    EXPECT_TRUE(QApplication::focusWidget() == sure);
}

TEST_F(DialogTest, TabStaysInsideTheDialog)
{
    Shell shell;
    // Must come before the dialog opens, while the top route is still the base page; this field is
    // the one Tab must not reach.
    auto* behind = new QLineEdit(shell.nav->topRoute());
    // A child added to a page already on screen stays hidden until shown, and a hidden field could
    // not take focus, which would make the last check meaningless.
    behind->show();
    auto* a = new ClinicalButton(QStringLiteral("No"), ClinicalButtonVariant::secondary, [] {});
    auto* b = new ClinicalButton(QStringLiteral("Yes"), ClinicalButtonVariant::primary, [] {});
    ClinicalDialog* d = showClinicalDialog(shell.nav, QStringLiteral("Sure?"), ClinicalDialogKind::confirmation, {a, b});
    pump();
    QSet<QWidget*> visited;
    // Eight presses go well past the two buttons, so the test also covers what happens after the
    // last one. The focus widget is read afresh at each step.
    for (int i = 0; i < 8; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.insert(QApplication::focusWidget());
        EXPECT_TRUE(d->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == d);
    }
    EXPECT_TRUE(visited.contains(a));
    EXPECT_TRUE(visited.contains(b));
    EXPECT_FALSE(visited.contains(behind));
}

TEST_F(DialogTest, ActionSheetReturnsTheTappedValueOrNone)
{
    // The first string of an action is the value returned when its row is tapped; the second is
    // the label shown to the user.
    const QList<ClinicalSheetAction> actions = {
        {QStringLiteral("1"), QStringLiteral("In 1 month"), QString(), ClinicalIcon::calendarToday, ClinicalStatusTone::info},
        {QStringLiteral("custom"), QStringLiteral("Choose a date"), QStringLiteral("Enter a specific future date"),
         ClinicalIcon::calendarMonth, ClinicalStatusTone::neutral},
    };
    for (int way = 0; way < 3; ++way) {
        Shell shell;
        std::optional<std::optional<QVariant>> result;
        ClinicalActionSheet* sheet = showClinicalActionSheet(shell.nav, QStringLiteral("Create next appointment"), QStringLiteral(" "),
                                                             actions, [&](std::optional<QVariant> r) { result = r; });
        pump();
        EXPECT_FALSE(sheet->showsMessage());
        EXPECT_EQ(sheet->closeButton()->toolTip(), QStringLiteral("Close Create next appointment"));
        ASSERT_EQ(sheet->rows().size(), 2);
        EXPECT_EQ(sheet->rows()[1]->accessibleName(), QStringLiteral("Choose a date"));
        EXPECT_GE(sheet->rows()[0]->height(), 56);
        // The sheet's bottom edge meets the navigator's bottom edge, unlike a dialog, which keeps
        // margins.
        EXPECT_EQ(sheet->y() + sheet->height(), shell.nav->height());
        if (way == 0)
            QTest::mouseClick(sheet->rows()[1], Qt::LeftButton);
        else if (way == 1)
            QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
        else
            shell.tapBarrier();
        ASSERT_TRUE(result.has_value()) << way;
        // Tapping the second row returns "custom", not its label. The close button and the barrier
        // still run the callback, but with an empty inner optional.
        if (way == 0)
            EXPECT_EQ(*result, QVariant(QStringLiteral("custom")));
        else
            EXPECT_FALSE(result->has_value());
    }
}
