// The lab results page reached from the patient record hub, over the encrypted clinic database
// with the program's record services: entering results as a report prints them, the flags and
// trends they give, orders closed by their result, the clinic-wide list and the entry pad. With
// HALVYRA_SCREENSHOT_DIR set the page is also rendered.

#include "runtime/state_error.h"
#include "screens/clinical_document_routes.h"
#include "screens/labs/lab_results_screen.h"
#include "services/labs/lab_store.h"
#include "support/test_hub_window.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Collects the label texts under a widget. A null widget gives an empty list, so a section that is
// not on the page fails the text expectation instead of crashing the test.
QStringList textsIn(QWidget* widget)
{
    QStringList out;
    if (!widget)
        return out;
    // isVisibleTo asks whether a label would show if the widget itself were shown, so this works
    // before the window is on screen. Labels that are direct children are taken even when hidden.
    for (ClinicalTextLabel* label : widget->findChildren<ClinicalTextLabel*>())
        if (label->isVisibleTo(widget) || label->parentWidget() == widget)
            out.append(label->text());
    return out;
}

// Reads the labels of the status chips with this object name, in child order, which the expected
// lists depend on. Unlike textsIn it takes hidden chips too and expects a widget that exists.
QStringList chipsIn(QWidget* widget, const char* name)
{
    QStringList out;
    for (ClinicalStatusChip* chip : widget->findChildren<ClinicalStatusChip*>(QString::fromLatin1(name)))
        out.append(chip->label());
    return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own hub window and
// the two patients below, and no order, result or pad edit carries over.
class LabResultsScreen_ : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClinicalDocumentRoutes::installLaunchers(hub.clinic.documents());
        hub.clinic.addPatient(QStringLiteral("P-1"), QStringLiteral("Asha Rao"));
        // The tests open the page of P-1. P-2 is there so that the clinic-wide list can hold an
        // order that is not the open patient's.
        hub.clinic.addPatient(QStringLiteral("P-2"), QStringLiteral("Vikram Sen"));
    }

    // Reaches the page through the hub's own button. It waits twice, first for the route to be on
    // top and then for its first load, so a loads() count taken afterwards is a steady baseline.
    LabResultsScreen* openFromHub()
    {
        PatientDetailScreen* record = hub.openHub(QStringLiteral("P-1"));
        auto* open = record->page()->findChild<ClinicalButton*>(QStringLiteral("results-open"));
        // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be
        // used in a function that returns the screen.
        EXPECT_NE(open, nullptr);
        open->activate();
        waitUntil([&] { return qobject_cast<LabResultsScreen*>(hub.nav->topRoute()) != nullptr; });
        auto* screen = qobject_cast<LabResultsScreen*>(hub.nav->topRoute());
        waitUntil([&] { return screen->isLoaded(); });
        return screen;
    }
    // Waits for the reload that follows a write. loadsBefore must be read before the action that
    // starts it; read afterwards, a quick reload could already be counted and the wait would never
    // see the number rise.
    void settle(LabResultsScreen* screen, int loadsBefore)
    {
        waitUntil([&] { return screen->loads() > loadsBefore && !screen->isBusy(); });
        QCoreApplication::processEvents();
    }
    // Enters one result through the dialog, as a user would. Unit and limits left out are set to
    // empty text, which is how a report without them is entered.
    void enter(LabResultsScreen* screen, const QString& test, const QString& value, const QString& unit = QString(),
               const QString& low = QString(), const QString& high = QString())
    {
        const int before = screen->loads();
        screen->findChild<ClinicalButton*>(QStringLiteral("lab-enter-result"))->activate();
        hub.inTop<ClinicalTextField>("lab-entry-test")->setText(test);
        hub.inTop<ClinicalTextField>("lab-entry-value")->setText(value);
        hub.inTop<ClinicalTextField>("lab-entry-unit")->setText(unit);
        hub.inTop<ClinicalTextField>("lab-entry-low")->setText(low);
        hub.inTop<ClinicalTextField>("lab-entry-high")->setText(high);
        hub.inTop<ClinicalButton>("lab-entry-save")->activate();
        settle(screen, before);
        // Moves the clock on a minute so that consecutive results get different times and "newest"
        // is well defined for the next entry.
        hub.clinic.clock->set(hub.clinic.clock->now().plusSeconds(60));
    }
    // Returns null when the page has no such section, which is itself checked for the out-of-range
    // one. The tests look sections up again after each reload instead of keeping the pointer.
    QWidget* section(LabResultsScreen* screen, const char* name)
    {
        return screen->findChild<ClinicalSection*>(QString::fromLatin1(name));
    }
    void shot(QWidget* widget, const QString& name)
    {
        const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        // Without the variable nothing is rendered, and ordinary runs skip the fixed wait below.
        if (target.isEmpty())
            return;
        QDir().mkpath(target);
        // Carries out pending deleteLater calls first, so widgets the page has already replaced do
        // not appear in the picture.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTest::qWait(200);  // the picture only: layouts settle before it is taken
        // Grabs the whole top-level window rather than the widget alone, so whatever lies over the
        // page in that window is in the picture too.
        widget->window()->grab().save(target + u'/' + name + QStringLiteral(".png"));
    }

    TestHubWindow hub;
};

}  // namespace

TEST_F(LabResultsScreen_, entersTheReportsAndShowsRangesTrendsAndWhatIsStillAwaited)
{
    // Another patient's order, two days old, waits in the clinic-wide list.
    hub.clinic.clock->setLocal(2028, 1, 29, 9, 0);
    ASSERT_TRUE(hub.clinic.documents().labs->order(QStringLiteral("Platelet count"), QStringLiteral("P-2")));
    // From 29 January 09:00 to 31 January 10:00 is 49 hours, so the age is 2 days whether calendar
    // dates or full 24-hour spans are counted.
    hub.clinic.clock->setLocal(2028, 1, 31, 10, 0);

    LabResultsScreen* screen = openFromHub();
    // With nothing abnormal the section is absent altogether, while the outstanding and
    // all-results sections stay and show a sentence for the empty state.
    EXPECT_EQ(section(screen, "lab-out-of-range"), nullptr);
    EXPECT_TRUE(textsIn(section(screen, "lab-outstanding")).contains(QStringLiteral("Nothing is waiting to come back.")));
    EXPECT_TRUE(textsIn(section(screen, "lab-all-results")).contains(QStringLiteral("No results yet")));
    // The awaiting lines cover the whole clinic: the order of P-2 shows on the page of P-1,
    // although the outstanding section above says nothing is waiting.
    EXPECT_EQ(screen->awaitingLines(), QStringList{QStringLiteral("Platelet count \u2014 Vikram Sen \u00b7 2 days")});

    // Record an order from the pad's chips: it is outstanding, ordered today without a day count.
    int before = screen->loads();
    screen->findChild<ClinicalButton*>(QStringLiteral("lab-record-order"))->activate();
    const auto chips = hub.nav->topRoute()->findChildren<ClinicalChoiceChip*>(QStringLiteral("lab-pad-chip"));
    // The count is fatal on mismatch because the next line takes the first chip, which an empty
    // list does not have.
    ASSERT_EQ(chips.size(), 15);
    chips.first()->click();
    EXPECT_EQ(hub.inTop<ClinicalTextField>("lab-order-test")->text(), QStringLiteral("Haemoglobin"));
    QTest::keyClick(hub.inTop<ClinicalTextField>("lab-order-test")->editor(), Qt::Key_Return);  // Enter records it
    settle(screen, before);
    QWidget* outstanding = section(screen, "lab-outstanding");
    EXPECT_TRUE(textsIn(outstanding).contains(QStringLiteral("Ordered, and no result entered yet.")));
    EXPECT_TRUE(textsIn(outstanding).contains(QStringLiteral("Ordered 31 Jan 2028")));
    // The older order comes first, and an order placed today reads as 0 days here, while the
    // patient's own section gives its date instead.
    EXPECT_EQ(screen->awaitingLines(), (QStringList{QStringLiteral("Platelet count \u2014 Vikram Sen \u00b7 2 days"),
                                                    QStringLiteral("Haemoglobin \u2014 Asha Rao \u00b7 0 days")}));

    // The reports, as printed.
    enter(screen, QStringLiteral("haemoglobin "), QStringLiteral("9.8"), QStringLiteral("g/dL"), QStringLiteral("12"),
          QStringLiteral("16"));
    // The digits are grouped in the Indian manner. "1,20,000" has to be read as 120000, which is
    // under 150000, for the flag expected further down.
    enter(screen, QStringLiteral("Platelet count"), QStringLiteral("1,20,000"), QString(), QStringLiteral("150000"),
          QStringLiteral("450000"));
    // A value with a comparison sign and an upper limit alone. It is shown as typed, its range
    // reads as "≤ 0.04", and it raises no flag.
    enter(screen, QStringLiteral("Troponin I"), QStringLiteral("<0.01"), QStringLiteral("ng/mL"), QString(), QStringLiteral("0.04"));
    enter(screen, QStringLiteral("Dengue NS1"), QStringLiteral("Positive"));
    shot(screen, QStringLiteral("lab-results"));

    // Outside the range now: the two low numbers, with their flags and ranges; text results are not.
    QWidget* abnormal = section(screen, "lab-out-of-range");
    ASSERT_NE(abnormal, nullptr);
    // Platelets were entered after haemoglobin and are listed first. The range carries a unit
    // where one was entered, so the platelet chip shows bare numbers.
    EXPECT_EQ(chipsIn(abnormal, "lab-result-flag"),
              (QStringList{QStringLiteral("Below range \u00b7 150000\u2013450000"), QStringLiteral("Below range \u00b7 12\u201316 g/dL")}));
    EXPECT_TRUE(textsIn(abnormal).contains(QStringLiteral("9.8 g/dL")));

    // All results: one card per test, each a single measurement.
    QWidget* all = section(screen, "lab-all-results");
    const auto trends = all->findChildren<ClinicalCard*>(QStringLiteral("lab-trend-card"));
    ASSERT_EQ(trends.size(), 4);
    // Dengue NS1 comes first by name and is also the latest entry, so this line holds under either
    // ordering.
    EXPECT_EQ(trends[0]->property("analyte").toString(), QStringLiteral("Dengue NS1"));
    EXPECT_EQ(textsIn(all).count(QStringLiteral("One measurement so far.")), 4);
    EXPECT_TRUE(textsIn(all).contains(QStringLiteral("<0.01 ng/mL \u00b7 31 Jan 2028 \u00b7 range \u2264 0.04 ng/mL")));
    EXPECT_TRUE(textsIn(all).contains(QStringLiteral("Positive \u00b7 31 Jan 2028")));

    // The Haemoglobin order, typed in another case, was closed by its result: gone from both lists.
    EXPECT_TRUE(textsIn(section(screen, "lab-outstanding")).contains(QStringLiteral("Nothing is waiting to come back.")));
    // A platelet result was entered for P-1 above, yet the platelet order of P-2 is still awaited:
    // a result closes orders of its own patient.
    EXPECT_EQ(screen->awaitingLines(), QStringList{QStringLiteral("Platelet count \u2014 Vikram Sen \u00b7 2 days")});

    // A second value makes a direction possible; a normal newest value leaves the abnormal section.
    enter(screen, QStringLiteral("haemoglobin"), QStringLiteral("13.1"), QStringLiteral("g/dL"), QStringLiteral("12"),
          QStringLiteral("16"));
    EXPECT_EQ(chipsIn(section(screen, "lab-out-of-range"), "lab-result-flag"),
              QStringList{QStringLiteral("Below range \u00b7 150000\u2013450000")});
    // The count drops from four to three because both haemoglobin entries, with and without the
    // trailing space, share one card that now holds 9.8 and 13.1.
    EXPECT_EQ(textsIn(section(screen, "lab-all-results")).count(QStringLiteral("One measurement so far.")), 3);

    // A blank value stores nothing.
    const int results = int(hub.clinic.documents().labs->resultsFor(QStringLiteral("P-1")).size());
    screen->findChild<ClinicalButton*>(QStringLiteral("lab-enter-result"))->activate();
    hub.inTop<ClinicalTextField>("lab-entry-test")->setText(QStringLiteral("TSH"));
    hub.inTop<ClinicalButton>("lab-entry-save")->activate();
    // Waits for the message instead of calling settle(), which would need a further load to
    // finish.
    waitUntil([&] { return hub.snack() == QStringLiteral("That was not saved. A result needs a test and a value."); });
    EXPECT_FALSE(screen->isBusy());
    EXPECT_EQ(hub.clinic.documents().labs->resultsFor(QStringLiteral("P-1")).size(), results);

    // Escape goes back to the hub.
    hub.window->activateWindow();
    // A widget gets keyboard focus only in an active window. Without this, focusWidget() could be
    // null and the key press below would have no target.
    ASSERT_TRUE(QTest::qWaitForWindowActive(hub.window.get()));
    screen->findChild<ClinicalButton*>(QStringLiteral("lab-enter-result"))->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    waitUntil([&] { return qobject_cast<PatientDetailScreen*>(hub.nav->topRoute()) != nullptr; });
}

TEST_F(LabResultsScreen_, editsTheEntryPadAndAnEmptyPadBringsTheShippedOneBack)
{
    LabResultsScreen* screen = openFromHub();
    int before = screen->loads();
    screen->findChild<ClinicalButton*>(QStringLiteral("lab-edit-pad"))->activate();
    auto* tests = hub.inTop<ClinicalTextField>("lab-pad-tests");
    ASSERT_NE(tests, nullptr);
    EXPECT_EQ(tests->text().split(u'\n').size(), 15);
    // Split at the line breaks this gives " ESR ", an empty line, "CRP" and another empty line.
    // Names are trimmed and blank lines dropped, which leaves the two tests expected from the
    // store.
    tests->setText(QStringLiteral(" ESR \n\nCRP\n"));
    hub.inTop<ClinicalButton>("lab-pad-save")->activate();
    settle(screen, before);
    EXPECT_EQ(hub.clinic.documents().labs->panel(), (QStringList{QStringLiteral("ESR"), QStringLiteral("CRP")}));

    // The baseline is read again because the first save raised the count; with the old number
    // settle() could return at once.
    before = screen->loads();
    screen->findChild<ClinicalButton*>(QStringLiteral("lab-edit-pad"))->activate();
    EXPECT_EQ(hub.inTop<ClinicalTextField>("lab-pad-tests")->text(), QStringLiteral("ESR\nCRP"));
    hub.inTop<ClinicalTextField>("lab-pad-tests")->setText(QString());
    hub.inTop<ClinicalButton>("lab-pad-save")->activate();
    settle(screen, before);
    screen->findChild<ClinicalButton*>(QStringLiteral("lab-enter-result"))->activate();
    // The shipped 15 tests are checked through the chips of the result dialog, which draws on the
    // same pad as the order dialog.
    EXPECT_EQ(hub.nav->topRoute()->findChildren<ClinicalChoiceChip*>(QStringLiteral("lab-pad-chip")).size(), 15);
}

TEST_F(LabResultsScreen_, aStoreThatCannotBeReadOffersRetryAndNeverStaysBusy)
{
    // Shared with the lambda below, so the flag lives as long as the store that holds the lambda.
    // It is atomic so that flipping it is well defined whichever thread the store calls from.
    auto broken = std::make_shared<std::atomic<bool>>(true);
    LocalDbService& db = hub.clinic.db();
    LabStore::Dependencies deps;
    deps.database = [&db] { return db.database(); };
    deps.documents = [&db, broken]() -> LocalDocumentStore* {
        // The flag is looked at on every call, so flipping it breaks or repairs the same store in
        // place. The other dependencies keep working throughout.
        if (*broken)
            throw StateError(QStringLiteral("Local database is unavailable."));
        return &db.localDocuments();
    };
    deps.getSetting = [&db](const QString& key) { return db.getSetting(key); };
    deps.clock = hub.clinic.clock;
    auto store = std::make_shared<LabStore>(std::move(deps));
    // Built directly rather than opened from the hub, so that the page uses the store that can be
    // made to fail.
    auto* screen = new LabResultsScreen(QStringLiteral("P-1"), QStringLiteral("Asha Rao"), store);
    hub.nav->push(screen);
    // A failed read counts in loads() as well, so this wait ends even though isLoaded() stays
    // false.
    waitUntil([&] { return screen->loads() > 0; });
    QCoreApplication::processEvents();
    EXPECT_FALSE(screen->isLoaded());
    EXPECT_TRUE(textsIn(screen).contains(QStringLiteral("The results could not be read. Try again.")));
    *broken = false;
    screen->findChild<ClinicalButton*>(QStringLiteral("lab-retry"))->activate();
    waitUntil([&] { return screen->isLoaded(); });

    // A write that fails ends busy and says nothing was saved.
    *broken = true;
    screen->findChild<ClinicalButton*>(QStringLiteral("lab-enter-result"))->activate();
    hub.inTop<ClinicalTextField>("lab-entry-test")->setText(QStringLiteral("TSH"));
    // Test and value are both filled in, so the entry passes the check for blanks and the failure
    // comes from the store, with its own message.
    hub.inTop<ClinicalTextField>("lab-entry-value")->setText(QStringLiteral("2"));
    hub.inTop<ClinicalButton>("lab-entry-save")->activate();
    waitUntil([&] { return hub.snack() == QStringLiteral("That was not saved. Try again."); });
    EXPECT_FALSE(screen->isBusy());
}

// A test chosen from the order pad's chips with the mouse shows its whole label: the chosen
// chip grows to hold its mark and its label, inside the dialog's row of chips. The chip shown
// chosen is the one whose test the field holds: picking another, or typing, moves or clears it.
TEST_F(LabResultsScreen_, aChosenTestChipHoldsItsWholeLabelAndFollowsTheField)
{
    LabResultsScreen* screen = openFromHub();
    screen->findChild<ClinicalButton*>(QStringLiteral("lab-record-order"))->activate();
    const auto chips = hub.nav->topRoute()->findChildren<ClinicalChoiceChip*>(QStringLiteral("lab-pad-chip"));
    ASSERT_FALSE(chips.isEmpty());
    auto* field = hub.inTop<ClinicalTextField>("lab-order-test");
    // Returns all the checked chips, so comparing with a list of one also shows that the
    // previously chosen chip was released.
    const auto chosen = [&] {
        QStringList out;
        for (ClinicalChoiceChip* chip : chips)
            if (chip->isChecked())
                out << chip->text();
        return out;
    };
    QCoreApplication::processEvents();
    for (ClinicalChoiceChip* chip : chips) {
        ASSERT_TRUE(chip->isVisible());
        QTest::mouseClick(chip, Qt::LeftButton, Qt::NoModifier, chip->rect().center());
        EXPECT_EQ(field->text(), chip->text());
        EXPECT_EQ(chosen(), QStringList{chip->text()});
        // Lets the layout take in the chip's new size before it is measured.
        QCoreApplication::processEvents();
        // A width under the size hint would mean the label is cut off.
        EXPECT_GE(chip->width(), chip->sizeHint().width()) << chip->text().toStdString();
        // The chip's rectangle in its parent's coordinates, so the next check fails if the chip
        // has grown past the edge of its row.
        const QRect inRow(chip->mapTo(chip->parentWidget(), QPoint(0, 0)), chip->size());
        EXPECT_TRUE(chip->parentWidget()->rect().contains(inRow)) << chip->text().toStdString();
    }
    // The same chip again keeps it chosen; a typed name of no chip leaves none chosen; a typed
    // pad name, in any case, shows its chip.
    QTest::mouseClick(chips.last(), Qt::LeftButton, Qt::NoModifier, chips.last()->rect().center());
    EXPECT_EQ(chosen(), QStringList{chips.last()->text()});
    shot(screen, QStringLiteral("lab-order-chosen-chip"));
    field->editor()->setFocus();
    // Selects the present text so that typing replaces it; otherwise the new name would be added
    // to the one the chip filled in.
    QTest::keyClick(field->editor(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field->editor(), QStringLiteral("Vitamin D3"));
    EXPECT_TRUE(chosen().isEmpty()) << chosen().join(u',').toStdString();
    QTest::keyClick(field->editor(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field->editor(), chips.first()->text().toLower());
    EXPECT_EQ(chosen(), QStringList{chips.first()->text()});
}
