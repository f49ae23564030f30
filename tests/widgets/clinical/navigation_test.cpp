/*
 * Checks how pages behave in and around the navigator: the layout chosen for a width, when a back
 * control appears, how scaffold and header rearrange, and what Escape, pops and rebuilt contents
 * do to routes and focus. Tests about routes use Shell and read routeCount() to see whether going
 * back happened; the others work on a scaffold, header or action alone. After a resize, pump()
 * runs before the new geometry or form is read.
 */
#include "widget_test_support.h"

#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_back_control.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_pop_guard.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_semantic_action.h"

#include <QLabel>
#include <QPointer>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

namespace {

// Its guard answers no every time, so Escape and maybePop() leave it in place while a direct pop()
// still removes it, as EscapeActsAsBack checks.
class RefusingPage : public QWidget, public ClinicalPopGuard {
public:
    bool allowsPop() const override { return false; }
};

// A window with Escape as back around a navigator, as the application root has it.
struct Shell {
    QWidget window;
    // Shell does not delete it. The wrapper that receives it becomes a child of window through the
    // layout, so use the pointer only while the Shell lives.
    ClinicalNavigator* nav;
    Shell()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator();
        layout->addWidget(new ClinicalEscapeIsBack(nav, nav));
    }
};

} // namespace

class NavigationTest : public WidgetTest {};

TEST_F(NavigationTest, LayoutClassesAndPadding)
{
    const struct {
        double width;
        ClinicalLayoutClass expected;
    } cases[] = {{0, ClinicalLayoutClass::compact}, {599.9, ClinicalLayoutClass::compact}, {600, ClinicalLayoutClass::medium},
                 {1023.9, ClinicalLayoutClass::medium}, {1024, ClinicalLayoutClass::expanded}, {-1, ClinicalLayoutClass::expanded}};
    for (const auto& c : cases)
        EXPECT_EQ(ClinicalLayoutClasses::forWidth(c.width), c.expected) << c.width;
    EXPECT_EQ(ClinicalLayoutClasses::defaultPadding(ClinicalLayoutClass::compact), QMargins(16, 16, 16, 16));
    EXPECT_EQ(ClinicalLayoutClasses::defaultPadding(ClinicalLayoutClass::medium), QMargins(24, 24, 24, 24));
    // QMargins takes left, top, right, bottom: expanded widens only the sides to 32 and keeps
    // medium's 24 above and below.
    EXPECT_EQ(ClinicalLayoutClasses::defaultPadding(ClinicalLayoutClass::expanded), QMargins(32, 24, 32, 24));
    EXPECT_EQ(ClinicalLayoutClasses::pageKey(ClinicalLayoutClass::medium), QStringLiteral("clinical-scaffold-medium"));
}

TEST_F(NavigationTest, ScaffoldBackControlOnlyOnAPushedRouteAndOnlyWithoutHeader)
{
    Shell shell;
    auto* first = new ClinicalScaffold(new QLabel(QStringLiteral("home")));
    shell.nav->push(first);
    show(&shell.window, 800);
    // The first route has nothing to go back to, so the scaffold offers no control.
    EXPECT_EQ(first->backControl(), nullptr);
    auto* second = new ClinicalScaffold(new QLabel(QStringLiteral("detail")));
    shell.nav->push(second);
    pump();
    ASSERT_NE(second->backControl(), nullptr);
    EXPECT_EQ(second->backControl()->toolTip(), QStringLiteral("Back"));
    EXPECT_EQ(second->backControl()->accessibleName(), QStringLiteral("Back"));
    auto* header = new ClinicalPageHeader(QStringLiteral("Detail"));
    second->setHeader(header);
    pump();
    // A page has one back control at a time: once a header is set, the scaffold drops its own and
    // the header's leading place takes over.
    EXPECT_EQ(second->backControl(), nullptr);
    EXPECT_NE(header->leadingShown(), nullptr);
    // Clicking the header's control takes the count from 2 to 1, which shows that it acts on the
    // navigator holding the page.
    QTest::mouseClick(header->leadingShown(), Qt::LeftButton);
    pump();
    EXPECT_EQ(shell.nav->routeCount(), 1);
}

TEST_F(NavigationTest, ScaffoldArrangementsAndActionArea)
{
    // The arrangement depends on the text scale as well as the width, so the scale is fixed before
    // the first checks.
    AppTheme::setTextScaleOverride(1.0);
    auto* a = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary, [] {});
    auto* b = new ClinicalButton(QStringLiteral("Save"), ClinicalButtonVariant::primary, [] {});
    ClinicalScaffold scaffold(new QLabel(QStringLiteral("body")));
    scaffold.setActions({a, b});
    show(&scaffold, 599, 700);
    EXPECT_EQ(scaffold.layoutClass(), ClinicalLayoutClass::compact);
    EXPECT_EQ(scaffold.pageKey(), QStringLiteral("clinical-scaffold-compact"));
    EXPECT_EQ(scaffold.arrangement(), ClinicalScaffold::Arrangement::scrollingPage);
    // Compact: full-width actions, one under the other, 12 apart.
    EXPECT_EQ(a->width(), b->width());
    EXPECT_EQ(a->width(), scaffold.actionArea()->width());
    // The gap is the top of b less the bottom of a: if a began at 0 and were 48 tall, b would
    // begin at 60.
    EXPECT_EQ(b->y() - (a->y() + a->height()), 12);
    // One pixel more crosses from compact to medium, and the same two buttons move from a stack
    // into a row.
    scaffold.resize(600, 700);
    pump();
    EXPECT_EQ(scaffold.layoutClass(), ClinicalLayoutClass::medium);
    EXPECT_EQ(a->y(), b->y());
    EXPECT_EQ(b->x() - (a->x() + a->width()), 12);
    // Right-aligned in the action area.
    EXPECT_NEAR(b->x() + b->width(), scaffold.actionArea()->width(), 1);

    scaffold.setScrollable(false);
    scaffold.resize(599, 700);
    pump();
    EXPECT_EQ(scaffold.arrangement(), ClinicalScaffold::Arrangement::fixedPage);
    scaffold.setCollapseHeaderOnCompact(true);
    EXPECT_EQ(scaffold.arrangement(), ClinicalScaffold::Arrangement::collapsingHeader);
    // With the explicit request withdrawn, the collapsing header below comes from the text scale:
    // at 1.5 a compact page that does not scroll collapses its header unasked.
    scaffold.setCollapseHeaderOnCompact(false);
    AppTheme::setTextScaleOverride(1.5);
    scaffold.setScrollable(false);
    EXPECT_EQ(scaffold.arrangement(), ClinicalScaffold::Arrangement::collapsingHeader);
    scaffold.resize(600, 700);
    pump();
    // The scale is still 1.5, but at 600 the page is no longer compact, so the header stays fixed.
    EXPECT_EQ(scaffold.arrangement(), ClinicalScaffold::Arrangement::fixedPage);

    ClinicalScaffold bare(new QLabel(QStringLiteral("body")));
    show(&bare, 800, 400);
    EXPECT_EQ(bare.actionArea(), nullptr);
    EXPECT_EQ(bare.effectivePadding(), QMargins(24, 24, 24, 24));
    // Zero margins are a real choice and must not be taken for "not set", which would bring back
    // the 24 of the medium class.
    bare.setPadding(QMargins(0, 0, 0, 0));
    EXPECT_EQ(bare.effectivePadding(), QMargins(0, 0, 0, 0));
}

TEST_F(NavigationTest, PageHeaderForms)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* header = new ClinicalPageHeader(QStringLiteral("Patients"));
    // Texts made only of spaces or tabs count as empty, so neither line is shown.
    header->setEyebrow(QStringLiteral("   "));
    header->setSubtitle(QStringLiteral("\t"));
    layout->addWidget(header);
    show(&window, 599, 300);
    EXPECT_FALSE(header->showsEyebrow());
    EXPECT_FALSE(header->showsSubtitle());
    EXPECT_TRUE(header->isCompact());
    EXPECT_FALSE(header->isStacked());
    AppTheme::setTextScaleOverride(1.5);
    // Compact width alone did not stack the header; at scale 1.5 with a leading widget it stacks,
    // and the leading goes above the texts.
    header->setLeading(new QLabel(QStringLiteral("logo")));
    EXPECT_TRUE(header->isStacked());
    EXPECT_TRUE(header->leadingAbove());
    header->setLeading(nullptr);
    EXPECT_FALSE(header->leadingAbove());
    // The scale is still 1.5, so it is the width that ends the stacked form; 600 is the first
    // width that is not compact.
    window.resize(600, 300);
    pump();
    EXPECT_FALSE(header->isCompact());
    EXPECT_FALSE(header->isStacked());
}

// A replaced status widget is hidden and still the header's (freed with it), and a screen that
// keeps one and shows it again gets it back in place.
TEST_F(NavigationTest, AReplacedStatusStaysOwnedAndCanBeShownAgain)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* header = new ClinicalPageHeader(QStringLiteral("Patients"));
    layout->addWidget(header);
    show(&window, 800, 300);
    // QPointer turns null when its widget is deleted, which lets the test tell a hidden widget
    // from a freed one without touching a dangling pointer.
    QPointer<QLabel> kept = new QLabel(QStringLiteral("ID 12"));
    header->setStatus(kept);
    pump();
    EXPECT_TRUE(kept->isVisible());
    QPointer<QLabel> replaced = new QLabel(QStringLiteral("Saving"));
    header->setStatus(replaced);
    // Clearing the status straight after a replacement, with no pump() between, must leave both
    // earlier widgets alive.
    header->setStatus(nullptr);
    pump();
    ASSERT_TRUE(kept && replaced);
    EXPECT_FALSE(kept->isVisible());
    EXPECT_TRUE(header->isAncestorOf(kept));
    EXPECT_TRUE(header->isAncestorOf(replaced));
    header->setStatus(kept);
    pump();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->isVisible());
    // Deleting the header deletes its children, so both pointers turn null although the test never
    // deletes the labels itself.
    delete header;
    EXPECT_FALSE(kept);
    EXPECT_FALSE(replaced);
}

// The header lays itself out again on every change of its texts and at the compact width: an
// action with the keyboard focus keeps it, rather than the focus moving on into the page.
TEST_F(NavigationTest, AFocusedHeaderActionKeepsTheFocusWhenTheHeaderIsLaidOutAgain)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* header = new ClinicalPageHeader(QStringLiteral("Clinic Dashboard"));
    auto* patients = new ClinicalButton(QStringLiteral("Patients"), ClinicalButtonVariant::secondary, [] {});
    auto* search = new ClinicalButton(QStringLiteral("Search"), ClinicalButtonVariant::secondary, [] {});
    header->setActions({patients, search});
    layout->addWidget(header);
    // Qt moves the focus on when the focused widget is hidden, and this button gives it somewhere
    // to go. A relayout that lost the focus would therefore show up as another focus widget.
    auto* below = new ClinicalButton(QStringLiteral("Today"), ClinicalButtonVariant::secondary, [] {});
    layout->addWidget(below);
    show(&window, 800, 300);
    QApplication::setActiveWindow(&window);
    search->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), search);
    header->setSubtitle(QStringLiteral("Signed in on Reception desk"));
    pump();
    EXPECT_EQ(QApplication::focusWidget(), search);
    window.resize(500, 300);  // compact: the actions move under the texts
    pump();
    // Without the compact form the actions would not have moved, and the focus check after this
    // would prove nothing.
    ASSERT_TRUE(header->isCompact());
    EXPECT_EQ(QApplication::focusWidget(), search);
}

TEST_F(NavigationTest, EscapeActsAsBack)
{
    Shell shell;
    auto* home = new QLineEdit();
    shell.nav->push(home);
    show(&shell.window, 800);
    QApplication::setActiveWindow(&shell.window);
    home->setFocus();
    QTest::keyClick(home, Qt::Key_Escape);
    // Escape on the only route changes nothing, so the navigator is never left empty.
    EXPECT_EQ(shell.nav->routeCount(), 1);

    auto* detail = new QLineEdit();
    shell.nav->push(detail);
    detail->setFocus();
    // Only a bare Escape counts as back; with Shift held the count stays at 2.
    QTest::keyClick(detail, Qt::Key_Escape, Qt::ShiftModifier);
    EXPECT_EQ(shell.nav->routeCount(), 2);
    QTest::keyClick(detail, Qt::Key_Escape);
    EXPECT_EQ(shell.nav->routeCount(), 1);

    auto* refusing = new RefusingPage();
    // The focus sits in a child of the refusing page, so the guard has to be consulted for the
    // whole route and not just for the widget that got the key.
    auto* field = new QLineEdit(refusing);
    shell.nav->push(refusing);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(shell.nav->routeCount(), 2);
    EXPECT_FALSE(shell.nav->maybePop());
    // pop() does not ask the guard, unlike maybePop(), so the refusing page goes and the count
    // returns to 1.
    shell.nav->pop();
    EXPECT_EQ(shell.nav->routeCount(), 1);
}

TEST_F(NavigationTest, EscapeStillActsAsBackWhenTheFocusedWidgetWasRebuilt)
{
    Shell shell;
    auto* home = new QWidget();
    auto* homeLayout = new QVBoxLayout(home);
    auto* rebuilt = new QLineEdit();
    homeLayout->addWidget(rebuilt);
    shell.nav->push(home);
    show(&shell.window, 800);
    QApplication::setActiveWindow(&shell.window);
    rebuilt->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), rebuilt);
    // A page rebuilding its contents deletes the widget that held the focus.
    delete rebuilt;
    ASSERT_EQ(QApplication::focusWidget(), nullptr);

    auto* detail = new QWidget();
    shell.nav->push(detail);
    // The key goes to the window and not to a field in the page, so back must work even though the
    // page has no editor holding the focus.
    QTest::keyClick(&shell.window, Qt::Key_Escape);
    EXPECT_EQ(shell.nav->routeCount(), 1);
    // Back on a page whose earlier focus is gone, Escape reaches the navigator again.
    auto* next = new QWidget();
    // Repeats push and Escape now that home, whose focused field was deleted, has been on top
    // again.
    shell.nav->push(next);
    QTest::keyClick(&shell.window, Qt::Key_Escape);
    EXPECT_EQ(shell.nav->routeCount(), 1);

    // Focus elsewhere in the window, outside the routes, is left where it is.
    auto* outside = new QLineEdit(&shell.window);
    // A child added to a window already on screen stays hidden until shown, and a hidden widget
    // cannot hold the focus.
    outside->show();
    outside->setFocus();
    shell.nav->push(new QWidget());
    EXPECT_EQ(QApplication::focusWidget(), outside);
}

TEST_F(NavigationTest, SemanticActionIsEnabledExactlyWithAnAction)
{
    // Declared before the actions because the callback below captures it by reference.
    int taps = 0;
    ClinicalSemanticAction without(QStringLiteral("Select date"), new QLabel(QStringLiteral("x")));
    EXPECT_FALSE(without.isActionEnabled());
    EXPECT_EQ(without.property("_halvyra_a11y_enabled").toBool(), false);
    ClinicalSemanticAction with(QStringLiteral("Select date"), new QLabel(QStringLiteral("x")), [&] { ++taps; }, true);
    EXPECT_TRUE(with.isActionEnabled());
    EXPECT_EQ(with.accessibleName(), QStringLiteral("Select date"));
    // The last constructor argument appears as the selected state, kept in a property on the
    // widget.
    EXPECT_EQ(with.property("_halvyra_a11y_selected").toBool(), true);
    EXPECT_TRUE(ClinicalAccessibility::hidesChildren(&with));
    with.activate();
    // Activating an action that has no callback must do nothing, so the count stays at the single
    // tap from the other one.
    without.activate();
    EXPECT_EQ(taps, 1);
}
