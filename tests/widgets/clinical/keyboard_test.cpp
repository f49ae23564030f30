/*
 * Builds one page from the clinical components inside a navigator, presses Tab over and over, and
 * checks that the focus has landed on each expected control. What takes the focus is often a part
 * inside a component, such as a text field's editor(), so the expected widgets are collected
 * through accessors after the page is shown. The visited widgets go into a set, so this checks
 * which controls are reached and not in what order.
 */
#include "widget_test_support.h"

#include "widgets/clinical/clinical_back_control.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_date_control.h"
#include "widgets/clinical/clinical_dropdown.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QAbstractButton>
#include <QLabel>
#include <QSet>
#include <QTest>
#include <QVBoxLayout>

class KeyboardTest : public WidgetTest {};

// Every control of a page built from the components is reachable with Tab alone.
TEST_F(KeyboardTest, EveryControlIsReachableByTab)
{
    QWidget window;
    auto* rootLayout = new QVBoxLayout(&window);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    auto* nav = new ClinicalNavigator();
    rootLayout->addWidget(new ClinicalEscapeIsBack(nav, nav));
    // A plain first route lies under the page, so that the scaffold is pushed on top of another
    // route and its header has a back control for leadingShown() to return.
    nav->push(new QWidget());

    QList<QWidget*> expected;
    auto* body = new QWidget();
    auto* col = new QVBoxLayout(body);
    auto* primary = new ClinicalButton(QStringLiteral("Save"), ClinicalButtonVariant::primary, [] {});
    auto* quiet = new ClinicalButton(QStringLiteral("Skip"), ClinicalButtonVariant::quiet, [] {});
    auto* card = new ClinicalCard(new QLabel(QStringLiteral("Visit")));
    card->setOnTap([] {});
    auto* name = new ClinicalTextField(QStringLiteral("Name"));
    auto* notes = ClinicalTextField::multiline(QStringLiteral("Notes"), 4, 2);
    auto* date = ClinicalTextField::date(QStringLiteral("Date"), [] {});
    const QList<ClinicalChoice> choices = {{1, QStringLiteral("One"), QString(), ClinicalIcon::none},
                                           {2, QStringLiteral("Two"), QString(), ClinicalIcon::none}};
    auto* dropdown = new ClinicalChoiceField(QStringLiteral("Drop"), choices, ClinicalChoicePresentation::dropdown);
    auto* segmented = new ClinicalChoiceField(QStringLiteral("Seg"), choices, ClinicalChoicePresentation::segmented);
    auto* chips = new ClinicalChoiceField(QStringLiteral("Chips"), choices, ClinicalChoicePresentation::chips);
    auto* dateControl = new ClinicalDateControl(QStringLiteral("Date"), QStringLiteral("Today"), QStringLiteral("Select date"), [] {},
                                                QStringLiteral("Change date"));
    dateControl->setOnReset([] {});
    auto* trailing = new ClinicalButton(QStringLiteral("Edit"), ClinicalButtonVariant::secondary, [] {});
    auto* section = new ClinicalSection(QStringLiteral("Section"), new QLabel(QStringLiteral("content")));
    section->setTrailing(trailing);
    // The casts give the braced list a single element type; with the different pointer types side
    // by side the loop would not compile. The trailing, header and page action buttons are missing
    // here because the section, header and scaffold place them.
    for (QWidget* w : {static_cast<QWidget*>(primary), static_cast<QWidget*>(quiet), static_cast<QWidget*>(card),
                       static_cast<QWidget*>(name), static_cast<QWidget*>(notes), static_cast<QWidget*>(date),
                       static_cast<QWidget*>(dropdown), static_cast<QWidget*>(segmented), static_cast<QWidget*>(chips),
                       static_cast<QWidget*>(dateControl), static_cast<QWidget*>(section)})
        col->addWidget(w);
    auto* scaffold = new ClinicalScaffold(body);
    auto* header = new ClinicalPageHeader(QStringLiteral("Page"));
    auto* headerAction = new ClinicalButton(QStringLiteral("New"), ClinicalButtonVariant::primary, [] {});
    header->setActions({headerAction});
    scaffold->setHeader(header);
    auto* pageAction = new ClinicalButton(QStringLiteral("Done"), ClinicalButtonVariant::primary, [] {});
    scaffold->setActions({pageAction});
    nav->push(scaffold);
    window.resize(900, 2400);
    window.show();
    // A widget becomes QApplication::focusWidget() only while its window is active, and the loop
    // below sends each key to that widget.
    QApplication::setActiveWindow(&window);
    pump();
    ClinicalSnackbarController* bar = ClinicalSnackbar::show(nav, QStringLiteral("Saved"), ClinicalStatusTone::success,
                                                             QStringLiteral("Undo"), 4000, [] {});
    pump();

    // Collected only after the page and snackbar are shown, since the back control depends on the
    // pushed route.
    expected << primary << quiet << card << name->editor() << notes->editor() << date->editor() << dropdown->dropdown()
             << trailing << headerAction << pageAction << header->leadingShown() << bar->widget()->actionButton()
             << dateControl->pickAction() << dateControl->resetButton();
    // Each option button must be a Tab stop of its own: two per field, which with the 14 widgets
    // above makes 18.
    for (QAbstractButton* b : segmented->optionButtons())
        expected << b;
    for (QAbstractButton* b : chips->optionButtons())
        expected << b;

    primary->setFocus();
    QSet<QWidget*> reached;
    // 80 presses for 18 expected controls leave room to wrap round past the end, so starting at a
    // button in the body still reaches the header. If a control kept Tab to itself, as a
    // multi-line editor can, the focus would stay there and later controls would be missing from
    // the set.
    for (int i = 0; i < 80; ++i) {
        reached.insert(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    for (QWidget* w : expected) {
        // A null accessor result ends the test here, before the failure message below could
        // dereference it.
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(reached.contains(w)) << w->metaObject()->className() << " " << w->accessibleName().toStdString();
    }
    bar->dismiss();
}
