// What staff see and reach: contrast measured on rendered pixels, a focus indicator on every
// focusable control, and a Tab order that starts at the back control and lands only on named
// nodes of the accessibility tree.
#include "widget_test_support.h"

#include "theme/app_theme_scope.h"
#include "theme/clinical_contrast.h"
#include "widgets/clinical/clinical_back_control.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_date_control.h"
#include "widgets/clinical/clinical_dropdown.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_semantic_action.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QHash>
#include <QLabel>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

namespace {

// A window in one palette, its controls stacked with room around each.
struct ThemedWindow {
    explicit ThemedWindow(bool dark)
    {
        auto* scope = new AppThemeScope(&window, 0, false);
        scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        column = new QVBoxLayout(&window);
        column->setContentsMargins(24, 24, 24, 24);
        column->setSpacing(16);
    }
    template <typename W>
    W* add(W* w)
    {
        column->addWidget(w, 0, Qt::AlignLeft);
        return w;
    }
    void show(int width = 700, int height = 1400)
    {
        window.resize(width, height);
        window.show();
        QApplication::setActiveWindow(&window);
        for (int i = 0; i < 4; ++i)
            QApplication::processEvents();
    }
    QImage grab(const QWidget* w)
    {
        for (int i = 0; i < 2; ++i)
            QApplication::processEvents();
        const QRect r(w->mapTo(&window, QPoint(0, 0)), w->size());
        return window.grab(r).toImage().convertToFormat(QImage::Format_RGB32);
    }
    QColor pixelAt(const QWidget* w, QPoint p)
    {
        const QPoint at = w->mapTo(&window, p);
        return window.grab(QRect(at, QSize(1, 1))).toImage().pixelColor(0, 0);
    }
    QWidget window;
    QVBoxLayout* column = nullptr;
};

QColor mostCommon(const QImage& image)
{
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb best = 0;
    int n = -1;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        if (it.value() > n) {
            n = it.value();
            best = it.key();
        }
    }
    return QColor::fromRgb(best);
}

// Text on a plain ground: the ground is the commonest colour of the area, the text the pixel
// that stands furthest from it (a fully covered pixel of a stem).
double textContrast(const QImage& area)
{
    const QColor ground = mostCommon(area);
    double best = 1.0;
    for (int y = 0; y < area.height(); ++y)
        for (int x = 0; x < area.width(); ++x)
            best = std::max(best, ClinicalContrast::ratio(area.pixelColor(x, y), ground));
    return best;
}

// Pixels that changed by at least 3:1 between two renders of one area.
int changedByThreeToOne(const QImage& before, const QImage& after)
{
    int n = 0;
    for (int y = 0; y < std::min(before.height(), after.height()); ++y)
        for (int x = 0; x < std::min(before.width(), after.width()); ++x)
            n += ClinicalContrast::ratio(before.pixelColor(x, y), after.pixelColor(x, y)) >= 3.0 ? 1 : 0;
    return n;
}

bool exposedToAssistiveTechnology(QWidget* w)
{
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(w);
    while (node && node->parent()) {
        QAccessibleInterface* parent = node->parent();
        bool listed = false;
        for (int i = 0; i < parent->childCount(); ++i)
            listed = listed || (parent->child(i) && parent->child(i)->object() == node->object());
        if (!listed)
            return false;
        node = parent;
    }
    return node != nullptr;
}

QString accessibleName(QWidget* w)
{
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(w);
    return node ? node->text(QAccessible::Name) : QString();
}

const QList<ClinicalChoice> kChoices = {{1, QStringLiteral("Cash"), QString(), ClinicalIcon::none},
                                         {2, QStringLiteral("UPI"), QString(), ClinicalIcon::none}};

} // namespace

class LegibilityTest : public WidgetTest {};

// The pairings that fell short (dark destructive button 1.9:1, dark tooltip 1.2:1, the dark
// date-control detail 4.27:1, control outlines about 1.3:1) measured as drawn, in both
// palettes.
TEST_F(LegibilityTest, TextAndControlBoundariesReachTheirRatiosOnRenderedPixels)
{
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ThemedWindow w(dark);
        auto* destructive = w.add(new ClinicalButton(QStringLiteral("Delete bill"), ClinicalButtonVariant::destructive, [] {}));
        auto* secondary = w.add(new ClinicalButton(QStringLiteral("Export"), ClinicalButtonVariant::secondary, [] {}));
        auto* back = w.add(new ClinicalBackControl());
        auto* field = new ClinicalTextField(QStringLiteral("Patient name"));
        w.column->addWidget(field);
        auto* segmented = new ClinicalChoiceField(QStringLiteral("Payment mode"), kChoices, ClinicalChoicePresentation::segmented);
        w.column->addWidget(segmented);
        auto* chips = new ClinicalChoiceField(QStringLiteral("Mode"), kChoices, ClinicalChoicePresentation::chips);
        w.column->addWidget(chips);
        auto* date = new ClinicalDateControl(QStringLiteral("Appointment date"), QStringLiteral("Mon, 16 Mar 2026"),
                                             QStringLiteral("Select appointment date"), [] {}, QStringLiteral("Change date"));
        date->setDetail(QStringLiteral("Reminders go out the evening before."));
        w.column->addWidget(date);
        // A status chip that changes what it shows (a bill's Pending/Paid) through its action's node.
        auto* statusChip = new ClinicalStatusChip(QStringLiteral("Pending"), ClinicalStatusTone::warning);
        auto* statusAction = new ClinicalSemanticAction(QStringLiteral("Change Pending bill to Paid"), statusChip, [] {});
        w.column->addWidget(statusAction, 0, Qt::AlignLeft);
        w.column->addStretch(1);
        w.show();

        EXPECT_GE(textContrast(w.grab(destructive).copy(12, 8, destructive->width() - 24, destructive->height() - 16)),
                  ClinicalContrast::kText) << "destructive button";
        EXPECT_GE(textContrast(w.grab(date->detailLabel())), ClinicalContrast::kText) << "date detail";

        QToolTip::showText(back->mapToGlobal(QPoint(0, back->height())), QStringLiteral("Back"), back);
        QWidget* tip = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            tip = top->inherits("QTipLabel") && top->isVisible() ? top : tip;
        ASSERT_NE(tip, nullptr);
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
        const QImage tipImage = tip->grab().toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_GE(textContrast(tipImage.copy(4, 4, tipImage.width() - 8, tipImage.height() - 8)), ClinicalContrast::kText)
            << "tooltip";
        QToolTip::hideText();

        // Each outline at the middle of its top edge against the fill just inside and the
        // ground just outside.
        const struct {
            const char* name;
            QWidget* widget;
            int edge; // the outline's pixel row
        } outlines[] = {
            {"text field", field->fieldBox(), 0},
            {"outlined button", secondary, 0},
            {"segment", segmented->optionButtons().first(), 0},
            {"chip", chips->optionButtons().first(), (chips->optionButtons().first()->height() - 32) / 2},
            {"date pick button", date->pickButton(), 0},
        };
        for (const auto& o : outlines) {
            const int x = o.widget->width() / 2 + 10;
            const QColor line = w.pixelAt(o.widget, QPoint(x, o.edge));
            const QColor inside = w.pixelAt(o.widget, QPoint(x, o.edge + 4));
            const QColor outside = w.pixelAt(o.widget, QPoint(x, o.edge - 3));
            EXPECT_GE(ClinicalContrast::ratio(line, inside), ClinicalContrast::kBoundary) << o.name << " against its fill";
            EXPECT_GE(ClinicalContrast::ratio(line, outside), ClinicalContrast::kBoundary) << o.name << " against its ground";
        }
    }
}

// Every kind of focusable control shows focus as a change of at least 3:1 over at least a
// band two pixels wide along its outline, in both palettes.
TEST_F(LegibilityTest, EveryFocusableControlShowsFocusAtThreeToOne)
{
    ReducedMotionSetting::setOverride(true); // state layers settle at once
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ThemedWindow w(dark);
        auto* parking = w.add(new QLabel(QStringLiteral("parking")));
        parking->setFocusPolicy(Qt::StrongFocus);
        struct Case {
            const char* name;
            QWidget* focus;   // what takes the focus
            QWidget* drawn;   // the area that shows it
            int shapeHeight;  // the drawn outline's height (chips sit in a taller tap target)
        };
        QList<Case> cases;
        const auto button = [&](const char* name, ClinicalButtonVariant v) {
            auto* b = w.add(new ClinicalButton(QString::fromLatin1(name), v, [] {}));
            cases.append({name, b, b, 48});
        };
        button("primary", ClinicalButtonVariant::primary);
        button("secondary", ClinicalButtonVariant::secondary);
        button("quiet", ClinicalButtonVariant::quiet);
        button("destructive", ClinicalButtonVariant::destructive);
        auto* back = w.add(new ClinicalBackControl());
        back->setFixedSize(48, 48);
        cases.append({"back control", back, back, 48});
        auto* card = new ClinicalCard(new QLabel(QStringLiteral("Visit at 10:30")));
        card->setOnTap([] {});
        card->setFixedSize(320, 72);
        w.add(card);
        cases.append({"card", card, card, 72});
        auto* segmented = new ClinicalChoiceField(QStringLiteral("Payment mode"), kChoices, ClinicalChoicePresentation::segmented);
        segmented->setValue(QVariant(1));
        w.column->addWidget(segmented);
        for (QAbstractButton* b : segmented->optionButtons())
            cases.append({"segment", b, b, b->height()});
        auto* chips = new ClinicalChoiceField(QStringLiteral("Status"), kChoices, ClinicalChoicePresentation::chips);
        chips->setValue(QVariant(2));
        w.column->addWidget(chips);
        for (QAbstractButton* b : chips->optionButtons())
            cases.append({"chip", b, b, 32});
        auto* field = new ClinicalTextField(QStringLiteral("Patient name"));
        w.column->addWidget(field);
        auto* dropdown = new ClinicalChoiceField(QStringLiteral("Gender"), kChoices, ClinicalChoicePresentation::dropdown);
        w.column->addWidget(dropdown);
        auto* date = new ClinicalDateControl(QStringLiteral("Appointment date"), QStringLiteral("Mon, 16 Mar 2026"),
                                             QStringLiteral("Select appointment date"), [] {}, QStringLiteral("Change date"));
        w.column->addWidget(date);
        // A status chip that changes what it shows (a bill's Pending/Paid) through its action's node.
        auto* statusChip = new ClinicalStatusChip(QStringLiteral("Pending"), ClinicalStatusTone::warning);
        auto* statusAction = new ClinicalSemanticAction(QStringLiteral("Change Pending bill to Paid"), statusChip, [] {});
        w.column->addWidget(statusAction, 0, Qt::AlignLeft);
        w.column->addStretch(1);
        w.show();
        // Sizes are known once shown.
        for (Case& c : cases)
            c.shapeHeight = std::min(c.shapeHeight, c.drawn->height());
        cases.append({"text field", field->editor(), field->fieldBox(), field->fieldBox()->height()});
        cases.append({"dropdown", dropdown->dropdown(), dropdown->dropdown(), dropdown->dropdown()->height()});
        cases.append({"date control pick", date->pickAction(), date->pickButton(), date->pickButton()->height()});
        cases.append({"status chip action", statusAction, statusChip, statusChip->height()});

        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            parking->setFocus(Qt::TabFocusReason);
            const QImage before = w.grab(c.drawn);
            c.focus->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(c.focus->hasFocus());
            const QImage after = w.grab(c.drawn);
            const int perimeter = 2 * (c.drawn->width() + c.shapeHeight);
            EXPECT_GE(changedByThreeToOne(before, after), static_cast<int>(1.5 * perimeter));
        }
    }
}

// A page's Tab order follows reading order from the back control (which appears only once
// the page is pushed, after everything else was made), passes over no scroll area, and stops
// only on named nodes.
TEST_F(LegibilityTest, TabStartsAtTheBackControlAndStopsOnNamedNodesOnly)
{
    ThemedWindow w(false);
    auto* nav = new ClinicalNavigator();
    w.column->addWidget(nav, 1);
    nav->push(new QWidget());
    auto* body = new QWidget();
    auto* col = new QVBoxLayout(body);
    auto* inBody = new ClinicalButton(QStringLiteral("Register patient"), ClinicalButtonVariant::primary, [] {});
    auto* field = new ClinicalTextField(QStringLiteral("Patient name"));
    col->addWidget(inBody);
    col->addWidget(field);
    auto* scaffold = new ClinicalScaffold(body);
    auto* header = new ClinicalPageHeader(QStringLiteral("Patients"));
    auto* headerAction = new ClinicalButton(QStringLiteral("Export"), ClinicalButtonVariant::secondary, [] {});
    header->setActions({headerAction});
    scaffold->setHeader(header);
    auto* save = new ClinicalButton(QStringLiteral("Save"), ClinicalButtonVariant::primary, [] {});
    scaffold->setActions({save});
    scaffold->setScrollable(true);
    nav->push(scaffold);
    w.show(900, 900);
    QWidget* back = header->leadingShown();
    ASSERT_NE(back, nullptr);

    back->setFocus(Qt::TabFocusReason);
    QList<QWidget*> visited;
    for (int i = 0; i < 5; ++i) {
        QWidget* now = QApplication::focusWidget();
        visited.append(now);
        EXPECT_EQ(qobject_cast<QAbstractScrollArea*>(now), nullptr);
        EXPECT_FALSE(accessibleName(now).isEmpty()) << now->metaObject()->className();
        QTest::keyClick(now, Qt::Key_Tab);
    }
    const QList<QWidget*> expected = {back, headerAction, inBody, field->editor(), save};
    EXPECT_EQ(visited, expected);
    EXPECT_EQ(QApplication::focusWidget(), back) << "Tab wraps round to the back control";
    QTest::keyClick(back, Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), save) << "Shift+Tab goes the other way round";
    inBody->setFocus(Qt::TabFocusReason);
    QTest::keyClick(inBody, Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), headerAction);
}

// Keyboard focus on the date control's pick action lands on the labelled node that
// assistive technology sees, and Enter or Space there picks.
TEST_F(LegibilityTest, DateControlFocusLandsOnItsLabelledNode)
{
    ThemedWindow w(true);
    auto* before = w.add(new ClinicalButton(QStringLiteral("Previous"), ClinicalButtonVariant::quiet, [] {}));
    int picks = 0;
    auto* date = new ClinicalDateControl(QStringLiteral("Appointment date"), QStringLiteral("Mon, 16 Mar 2026"),
                                         QStringLiteral("Select appointment date"), [&] { ++picks; }, QStringLiteral("Change date"));
    date->setOnReset([] {});
    w.column->addWidget(date);
    w.show();
    before->setFocus(Qt::TabFocusReason);
    QTest::keyClick(before, Qt::Key_Tab);
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused, date->pickAction());
    EXPECT_TRUE(exposedToAssistiveTechnology(focused));
    // Its name holds the button's own words and what it does; its description the date.
    EXPECT_EQ(accessibleName(focused), QStringLiteral("Change date, Select appointment date"));
    EXPECT_EQ(focused->accessibleDescription(), QStringLiteral("Appointment date: Mon, 16 Mar 2026"));
    EXPECT_TRUE(date->pickButton()->hasFocus()) << "the button inside draws the focus";
    QTest::keyClick(focused, Qt::Key_Return);
    QTest::keyClick(focused, Qt::Key_Space);
    EXPECT_EQ(picks, 2);
    // A click on the button inside puts the focus on the same node.
    before->setFocus(Qt::TabFocusReason);
    QTest::mouseClick(date->pickButton(), Qt::LeftButton);
    EXPECT_EQ(QApplication::focusWidget(), date->pickAction());
    EXPECT_EQ(picks, 3);
    // Every Tab stop of the control is a named node of the tree.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), date->resetButton());
    EXPECT_TRUE(exposedToAssistiveTechnology(date->resetButton()));
}
