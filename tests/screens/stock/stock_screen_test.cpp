// The store room screen over a real clinic database: adding an item and receiving a delivery
// through their dialogs, the chips of an item that needs attention, the refusals worded by the
// read-only flag, and the cut-over gate that opens it.

#include "support/local_db_test_features.h"
#include "screens/dental/dental_contribution_scope.h"
#include "screens/stock/inventory_cutover_gate.h"
#include "screens/stock/stock_routes.h"
#include "screens/stock/stock_screen.h"
#include "services/stock/stock_store.h"
#include "services/sync/inventory_migration_policy.h"
#include "support/patient_clinic_database.h"
#include "support/settable_clock.h"
#include "support/snackbar_recorder.h"
#include "support/wait_until.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QLocale>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

// Runs a fixed number of rounds and waits for no condition. It lets queued events and layout work
// finish; results that arrive later, such as a load, need waitUntil first.
void settle()
{
    for (int i = 0; i < 6; ++i) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

// Finds widgets by type and object name in object-tree order, leaving out those hidden themselves
// or inside a hidden parent. Visibility is judged relative to the window, so it does not depend on
// the window itself being on screen.
template <class W>
QList<W*> shownAll(QWidget* root, const QString& name)
{
    QList<W*> out;
    for (auto* w : root->findChildren<W*>(name))
        if (w->isVisibleTo(root->window()))
            out.append(w);
    return out;
}

// Returns null when nothing matches, which lets tests use it to check that a section is absent.
template <class W>
W* shown(QWidget* root, const QString& name)
{
    const QList<W*> all = shownAll<W>(root, name);
    return all.isEmpty() ? nullptr : all.first();
}

// Uses the default locale, so the expected text follows the machine the test runs on. In an
// English locale 4 April 2027 gives "04 Apr 2027".
QString day(QDate date)
{
    return QLocale().toString(date, QStringLiteral("dd MMM yyyy"));
}

// Runs the screen against a database of its own with the clock fixed at 5 March 2027, 10:30, so
// expiry results do not depend on the real date. The order of the members matters: the store is
// built from the clinic's database and the clock, so both must be declared before it.
class StockScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cut-over state is static in StockStore, so a read-only state reached in one test
        // would otherwise carry over into the next.
        StockStore::resetCutOverState();
        clock->setLocal(2027, 3, 5, 10, 30);
    }
    void TearDown() override
    {
        // The window goes first, so the screen is destroyed while the store and the database it
        // uses still exist.
        window.reset();
        StockStore::resetCutOverState();
    }

    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    PatientClinicDatabase clinic;
    std::shared_ptr<StockStore> store = std::make_shared<StockStore>(clinic.db(), clock);
    std::optional<QDate> nextPick;  // what the date picker answers; none: it is cancelled
    // One entry for each time the picker is opened: the initial, first and last date it was given.
    QList<std::tuple<QDate, QDate, QDate>> pickerRanges;
    std::unique_ptr<QWidget> window;
    // These three point into the tree under the window. They are null until open() runs and must
    // not be used once the window is reset.
    ClinicalNavigator* nav = nullptr;
    StockScreen* screen = nullptr;
    SnackbarRecorder* snackbars = nullptr;

    // Puts the screen in a navigator inside a real window and waits for its first load. Tests save
    // their items before calling this, so that the first load already shows them.
    void open()
    {
        StockScreen::Options o;
        o.store = store;
        o.clock = clock;
        // Stands in for the date picker and answers before it returns, so the field's text can be
        // checked right after the key press. Not calling picked is how a cancelled pick looks to
        // the screen.
        o.pickDate = [this](QWidget*, QDate initial, QDate first, QDate last, std::function<void(QDate)> picked) {
            pickerRanges.append({initial, first, last});
            if (nextPick)
                picked(*nextPick);
        };
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        nav = new ClinicalNavigator;
        layout->addWidget(nav);
        screen = new StockScreen(o);
        int loads = 0;
        QObject::connect(screen, &StockScreen::loaded, screen, [&loads] { ++loads; });
        nav->push(screen);
        snackbars = new SnackbarRecorder(window.get());
        window->resize(1000, 900);
        window->show();
        waitUntil([&] { return loads > 0; });
        settle();
    }
    // Runs one of the two dialogs: fills its fields by name and presses its confirm button.
    void answer(const QList<std::pair<QString, QString>>& fields)
    {
        settle();
        ClinicalDialog* dialog = window->findChild<ClinicalDialog*>();
        // A failed ASSERT in this helper leaves only the helper; the calling test goes on with its
        // next line.
        ASSERT_NE(dialog, nullptr);
        // Fields that are not named keep their content, which is how an expiry picked earlier
        // survives until the confirm click.
        for (const auto& [name, text] : fields) {
            auto* field = dialog->findChild<ClinicalTextField*>(name);
            ASSERT_NE(field, nullptr) << name.toStdString();
            field->setText(text);
        }
        int writes = 0;
        QObject::connect(screen, &StockScreen::writeFinished, screen, [&writes] { ++writes; });
        auto* confirm = dialog->findChild<ClinicalButton*>(QStringLiteral("stock-dialog-confirm"));
        ASSERT_NE(confirm, nullptr);
        QTest::mouseClick(confirm, Qt::LeftButton, {}, confirm->rect().center());
        waitUntil([&] { return writes > 0 && !screen->busy(); });
        settle();
        // A successful write reloads the standings: the read it starts has ended.
        waitUntil([&] { return screen->standings().has_value() && !screen->loading(); });
        settle();
    }
    // The index counts visible buttons over the whole screen, not within a section. An item listed
    // under both "Needs attention" and "Everything" therefore takes up two positions.
    void pressShown(const QString& name, int index = 0)
    {
        const QList<ClinicalButton*> buttons = shownAll<ClinicalButton>(screen, name);
        ASSERT_GT(buttons.size(), index) << name.toStdString();
        QTest::mouseClick(buttons[index], Qt::LeftButton, {}, buttons[index]->rect().center());
        settle();
    }
    // Collects chips by type and not by name, so comparing the list also fails on an unexpected
    // extra chip or a changed order.
    QStringList chipsOf(QWidget* card)
    {
        QStringList out;
        for (auto* chip : card->findChildren<ClinicalStatusChip*>())
            out.append(chip->label());
        return out;
    }
    // A section that is not shown gives an empty list, so callers can check the size without a
    // null check.
    QList<QWidget*> cardsIn(const QString& section)
    {
        QWidget* s = shown<QWidget>(screen, section);
        return s ? shownAll<QWidget>(s, QStringLiteral("stock-item-card")) : QList<QWidget*>{};
    }
    // Waits for the number of items and not just for the end of a load, so standings read before
    // the write do not satisfy it.
    void waitForReload(int items)
    {
        waitUntil([&] { return screen->standings() && screen->standings()->size() == items; });
        settle();
    }
};

}  // namespace

TEST_F(StockScreenTest, AnEmptyStoreRoomSaysSoAndAnItemIsAddedThroughItsDialog)
{
    open();
    EXPECT_EQ(screen->objectName(), QStringLiteral("stock-screen"));
    ASSERT_TRUE(shown<ClinicalStateView>(screen, QStringLiteral("stock-empty")));
    EXPECT_FALSE(shown<QWidget>(screen, QStringLiteral("stock-needs-attention")));
    EXPECT_FALSE(shown<QWidget>(screen, QStringLiteral("stock-migration-paused")));

    // A reorder level that is not a number saves 0: never low.
    pressShown(QStringLiteral("stock-add-item"));
    answer({{QStringLiteral("stock-item-name"), QStringLiteral(" Paracetamol ")},
            {QStringLiteral("stock-item-unit"), QStringLiteral("tablet")},
            {QStringLiteral("stock-item-reorder"), QStringLiteral("lots")}});
    waitForReload(1);
    const QList<StockItem> items = store->items();
    ASSERT_EQ(items.size(), 1);
    // The spaces around the typed name are trimmed before it is stored.
    EXPECT_EQ(items[0].name, QStringLiteral("Paracetamol"));
    EXPECT_EQ(items[0].reorderLevel, 0);
    EXPECT_FALSE(shown<QWidget>(screen, QStringLiteral("stock-empty")));
    const QList<QWidget*> cards = cardsIn(QStringLiteral("stock-everything"));
    ASSERT_EQ(cards.size(), 1);
    // The unit was entered as "tablet"; the chip forms the plural.
    EXPECT_EQ(chipsOf(cards[0]), QStringList{QStringLiteral("0 tablets left")});
    // A quantity of 0 does not count as low when the reorder level is 0, so an item without a
    // level stays out of this section even with an empty shelf.
    EXPECT_FALSE(shown<QWidget>(screen, QStringLiteral("stock-needs-attention")));

    // Blank name: nothing saved, and the sentence says why.
    pressShown(QStringLiteral("stock-add-item"));
    answer({{QStringLiteral("stock-item-name"), QStringLiteral("   ")}});
    EXPECT_EQ(snackbars->last(), QStringLiteral("That was not saved. An item needs a name."));
    EXPECT_EQ(store->items().size(), 1);
}

TEST_F(StockScreenTest, ReceivingADeliveryWithAnExpiryShowsItUnderNeedsAttention)
{
    ASSERT_TRUE(store->saveItem(QStringLiteral("Amoxicillin"), 5, QStringLiteral("capsule")));
    // The null unit and the level of 0 make Gauze the contrast to Amoxicillin: both have no stock,
    // but only Amoxicillin needs attention.
    ASSERT_TRUE(store->saveItem(QStringLiteral("Gauze"), 0, QString()));
    open();
    // "Everything" repeats the items that need attention, hence 2 cards here and 1 in the other
    // section.
    ASSERT_EQ(cardsIn(QStringLiteral("stock-everything")).size(), 2);
    // Nothing on the shelf is at or below a reorder level of 5.
    ASSERT_EQ(cardsIn(QStringLiteral("stock-needs-attention")).size(), 1);
    EXPECT_EQ(chipsOf(cardsIn(QStringLiteral("stock-everything"))[1]), QStringList{QStringLiteral("0 left")})
        << "no unit: the number and \" left\"";

    pressShown(QStringLiteral("stock-receive"));  // the first card: Amoxicillin under "Needs attention"
    ClinicalDialog* dialog = window->findChild<ClinicalDialog*>();
    ASSERT_NE(dialog, nullptr);
    auto* quantity = dialog->findChild<ClinicalTextField*>(QStringLiteral("stock-receive-quantity"));
    ASSERT_NE(quantity, nullptr);
    EXPECT_EQ(quantity->label(), QStringLiteral("Quantity received (capsules)"));
    // The expiry field opens the picker from the keyboard; a cancelled pick changes nothing.
    auto* expiry = dialog->findChild<ClinicalTextField*>(QStringLiteral("stock-receive-expiry"));
    ASSERT_NE(expiry, nullptr);
    // nextPick is still empty, so this first opening counts as cancelled, yet its range is
    // recorded.
    QTest::keyClick(expiry->editor(), Qt::Key_Space);
    EXPECT_EQ(expiry->text(), QString());
    const QDate today(2027, 3, 5);
    ASSERT_EQ(pickerRanges.size(), 1);
    // From 5 March 2027 the picker starts at 4 March 2028, since 2028 is a leap year, and reaches
    // back to 5 March 2026, so a date that has already passed can be entered.
    EXPECT_EQ(pickerRanges[0], std::make_tuple(today.addDays(365), today.addDays(-365), today.addDays(3650)));
    nextPick = today.addDays(30);
    QTest::keyClick(expiry->editor(), Qt::Key_Space);
    // 30 days after 5 March is 4 April, the date the stored expiry is compared with below.
    EXPECT_EQ(expiry->text(), day(today.addDays(30)));
    // Both values carry stray spaces: "3 " must still be read as 3, and the batch number is stored
    // without them.
    answer({{QStringLiteral("stock-receive-quantity"), QStringLiteral("3 ")},
            {QStringLiteral("stock-receive-batch"), QStringLiteral(" LOT9 ")}});

    const QList<StockBatch> batches = store->batches();
    ASSERT_EQ(batches.size(), 1);
    EXPECT_EQ(batches[0].quantityReceived, 3);
    EXPECT_EQ(batches[0].batchNo, QStringLiteral("LOT9"));
    ASSERT_TRUE(batches[0].expiry);
    EXPECT_EQ(batches[0].expiry->instant(), ClinicDateTime::local(2027, 4, 4).instant()) << "local midnight of the day picked";
    // 3 left at reorder level 5, dating out in 30 days: under both sections, with the same chips.
    const QStringList chips{QStringLiteral("3 capsules left"), QStringLiteral("Running low"),
                            QStringLiteral("Expires ") + day(today.addDays(30))};
    const QList<QWidget*> attention = cardsIn(QStringLiteral("stock-needs-attention"));
    const QList<QWidget*> everything = cardsIn(QStringLiteral("stock-everything"));
    ASSERT_EQ(attention.size(), 1);
    ASSERT_EQ(everything.size(), 2);
    // The item has a card in each section, and both must show the same chips, tone and batch line.
    for (QWidget* card : {attention[0], everything[0]}) {
        EXPECT_EQ(chipsOf(card), chips);
        auto* chip = card->findChild<ClinicalStatusChip*>(QStringLiteral("stock-quantity-chip"));
        ASSERT_NE(chip, nullptr);
        EXPECT_EQ(chip->tone(), ClinicalStatusTone::warning);
        auto* line = card->findChild<ClinicalTextLabel*>(QStringLiteral("stock-batch-line"));
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->text(), QStringLiteral("Batch LOT9 · 3 of 3 left · expires ") + day(today.addDays(30)));
    }

    // A quantity that is not a number is refused with its sentence; nothing is stored.
    pressShown(QStringLiteral("stock-receive"), 2);  // Gauze, the second card under "Everything"
    // Text that cannot be read as a number gets the same sentence as a quantity below one.
    answer({{QStringLiteral("stock-receive-quantity"), QStringLiteral("a dozen")}});
    EXPECT_EQ(snackbars->last(), QStringLiteral("That was not recorded. The quantity has to be at least one."));
    // Still only the batch of the first delivery.
    EXPECT_EQ(store->batches().size(), 1);
}

TEST_F(StockScreenTest, AnExpiredBatchWithStockIsFlaggedToClearTheShelf)
{
    // The saved item is kept because receive() needs its id.
    const std::optional<StockItem> vaccine = store->saveItem(QStringLiteral("Tetanus toxoid"), 0, QStringLiteral("vial"));
    ASSERT_TRUE(vaccine);
    // Dated 1 March with the clock at 5 March, so this batch of 5 has already expired.
    ASSERT_TRUE(store->receive(QStringLiteral("T1"), ClinicDateTime::local(2027, 3, 1), vaccine->id, 5));
    // No batch number and no expiry: such a batch is not treated as expired, and its 2 vials stay
    // usable.
    ASSERT_TRUE(store->receive(QString(), std::nullopt, vaccine->id, 2));
    open();
    const QList<QWidget*> attention = cardsIn(QStringLiteral("stock-needs-attention"));
    ASSERT_EQ(attention.size(), 1);
    // 7 vials were received, but the quantity chip leaves out the 5 expired ones and says 2. The
    // reorder level is 0, so it is the expired batch alone that brings the item under "Needs
    // attention".
    EXPECT_EQ(chipsOf(attention[0]), (QStringList{QStringLiteral("2 vials left"), QStringLiteral("5 expired — clear the shelf")}));
    auto* expired = attention[0]->findChild<ClinicalStatusChip*>(QStringLiteral("stock-expired-chip"));
    ASSERT_NE(expired, nullptr);
    EXPECT_EQ(expired->tone(), ClinicalStatusTone::danger);
    QStringList lines;
    for (auto* line : attention[0]->findChildren<ClinicalTextLabel*>(QStringLiteral("stock-batch-line")))
        lines.append(line->text());
    // The batch line still says "5 of 5 left", because it counts what remains of the batch whether
    // or not it has expired. Parts a batch does not have are left out, so the second line is only
    // "2 of 2 left".
    EXPECT_EQ(lines, (QStringList{QStringLiteral("Batch T1 · 5 of 5 left · expires ") + day(QDate(2027, 3, 1)),
                                  QStringLiteral("2 of 2 left")}));
}

TEST_F(StockScreenTest, AfterTheCutOverBothActionsSayTheScreenIsReadOnly)
{
    // Saved before the marker is written, because once the marker is there the store refuses
    // writes.
    ASSERT_TRUE(store->saveItem(QStringLiteral("Gauze"), 0, QString()));
    // Writes the cut-over marker straight into the settings table, as if the cut-over had happened
    // without this store being told.
    clinic.db().database()->execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES (?1, '1')"),
                                    {InventoryMigrationPolicy::kMarkerKey});
    open();
    EXPECT_FALSE(shown<QWidget>(screen, QStringLiteral("stock-migration-paused"))) << "opening does not test the marker";
    const QString readOnly = QStringLiteral("The inventory projection is active. This legacy store-room screen is read-only.");
    pressShown(QStringLiteral("stock-add-item"));
    answer({{QStringLiteral("stock-item-name"), QStringLiteral("Cotton")}});
    EXPECT_EQ(snackbars->last(), readOnly);
    // The refused write is what brings up the paused view; it was not there after opening.
    auto* paused = shown<ClinicalStateView>(screen, QStringLiteral("stock-migration-paused"));
    ASSERT_NE(paused, nullptr);
    pressShown(QStringLiteral("stock-receive"));
    answer({{QStringLiteral("stock-receive-quantity"), QStringLiteral("4")}});
    // The second refusal has the same sentence as the first, so only the count proves that a new
    // message appeared.
    EXPECT_EQ(snackbars->count(), 2);
    EXPECT_EQ(snackbars->last(), readOnly);
    EXPECT_TRUE(store->batches().isEmpty());
    EXPECT_EQ(store->items().size(), 1);
    EXPECT_TRUE(shown<QWidget>(screen, QStringLiteral("stock-add-item"))->isEnabled()) << "no longer busy";
}

TEST_F(StockScreenTest, AWriteTheDatabaseRefusesLeavesThePageUsable)
{
    open();
    // The setting write itself fails inside its transaction.
    clinic.db().database()->execute(QStringLiteral(
        "CREATE TRIGGER refuse_stock_items BEFORE INSERT ON device_settings WHEN NEW.key = 'template_stock_items' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    pressShown(QStringLiteral("stock-add-item"));
    answer({{QStringLiteral("stock-item-name"), QStringLiteral("Cotton")}});
    // The general sentence, because the name "Cotton" is valid and the read-only flag is not set.
    EXPECT_EQ(snackbars->last(), QStringLiteral("That was not saved. Try again."));
    EXPECT_FALSE(screen->busy());
    EXPECT_TRUE(shown<QWidget>(screen, QStringLiteral("stock-add-item"))->isEnabled());
    // A failed write must not be taken for the cut-over, which would leave the page read-only for
    // no reason.
    EXPECT_FALSE(StockStore::legacyReadOnly());
    EXPECT_TRUE(store->items().isEmpty());
}

// With no clinic database open a named item is "not saved" without blaming its name, and the
// page does not turn read-only.
TEST(StockScreenWithoutADatabase, SaysNothingWasSavedWithoutBlamingTheInput)
{
    // This test does not use the fixture, so it has to reset the static state itself.
    StockStore::resetCutOverState();
    LocalDbTestFeatures dbFeatures;
    // Built with empty dependencies and never opened, so the store has a service but no clinic
    // database behind it.
    LocalDbService closed{LocalDbService::Dependencies{}, dbFeatures.features()};
    StockScreen::Options o;
    o.store = std::make_shared<StockStore>(closed);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* nav = new ClinicalNavigator;
    layout->addWidget(nav);
    auto* screen = new StockScreen(o);
    nav->push(screen);
    auto* snackbars = new SnackbarRecorder(&window);
    window.resize(1000, 800);
    window.show();
    waitUntil([&] { return screen->standings().has_value(); });
    settle();
    // Calls the action directly instead of pressing its button; the dialog that follows is the
    // same one.
    screen->addItem();
    settle();
    ClinicalDialog* dialog = window.findChild<ClinicalDialog*>();
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<ClinicalTextField*>(QStringLiteral("stock-item-name"))->setText(QStringLiteral("Gauze"));
    auto* confirm = dialog->findChild<ClinicalButton*>(QStringLiteral("stock-dialog-confirm"));
    QTest::mouseClick(confirm, Qt::LeftButton, {}, confirm->rect().center());
    // Waits for the message itself, since that is the outcome being checked.
    EXPECT_TRUE(waitUntil([&] { return snackbars->count() > 0; }));
    EXPECT_EQ(snackbars->last(), QStringLiteral("That was not saved. Try again."));
    EXPECT_FALSE(shown<QWidget>(screen, QStringLiteral("stock-migration-paused")));
    EXPECT_FALSE(StockStore::legacyReadOnly());
}

TEST(InventoryCutoverGateTest, WithNoContributionTheBuilderShowsTheStoreRoomAtOnce)
{
    StockStore::resetCutOverState();
    // Set beforehand so that the end of the test can tell "left alone" from "never set".
    StockStore::setMigrationDiagnostic(QStringLiteral("inventory_projection_authority_unavailable"));
    QList<bool> asked;
    // Records for each call whether the builder was given a capability, so the list shows both how
    // often and with what it was asked.
    InventoryCutoverGate gate([&asked](QWidget*, const std::optional<VerifiedInventoryProjectionCutoverCapability>& capability) {
        asked.append(capability.has_value());
        auto* page = new QWidget;
        page->setObjectName(QStringLiteral("stock-screen"));
        return page;
    });
    // Checked before any event is processed: the constructor itself must build the first page.
    ASSERT_NE(gate.shown(), nullptr);
    EXPECT_EQ(gate.shown()->objectName(), QStringLiteral("stock-screen"));
    EXPECT_EQ(asked, QList<bool>{false});
    settle();
    EXPECT_EQ(asked.size(), 1) << "nothing is pending, so nothing builds again";
    EXPECT_EQ(StockStore::migrationDiagnostic(), QStringLiteral("inventory_projection_authority_unavailable"))
        << "the gate does not clear a refusal's diagnostic";
    StockStore::resetCutOverState();
}

// The gate follows the inventory scope it is placed under: a contribution there (the dental
// runtime's inventory slot, below the application root) asks the builder with none again while
// the migrator answers, and the migrator's answer clears the diagnostic; a contribution that does
// not change asks nothing more.
TEST(InventoryCutoverGateTest, PlacedUnderAScopeWithAContributionItAsksTheMigrator)
{
    StockStore::resetCutOverState();
    StockStore::setMigrationDiagnostic(QStringLiteral("inventory_projection_authority_unavailable"));
    QList<bool> asked;
    // On the heap because it becomes a child of root, which then deletes it. The list is declared
    // before root and so outlives the gate that refers to it.
    auto* gate = new InventoryCutoverGate([&asked](QWidget*, const std::optional<VerifiedInventoryProjectionCutoverCapability>& capability) {
        asked.append(capability.has_value());
        return new QWidget;
    });
    QWidget root;
    const auto contribution = std::make_shared<const InventoryModuleContribution>();
    DentalContributionScopeNode* scope = InventoryContributionScope::place(&root, contribution);
    // The gate has no parent yet, so a scope placed on root does not reach it and the count stays
    // at one.
    EXPECT_EQ(asked, QList<bool>{false});

    gate->setParent(&root);
    // Checked without running the event loop: the change of parent must ask the builder again
    // immediately.
    ASSERT_EQ(asked.size(), 2) << "placing it is the change";
    // The third call comes only when the migrator has answered, so it has to be waited for.
    waitUntil([&asked] { return asked.size() == 3; });
    EXPECT_EQ(asked, (QList<bool>{false, false, false})) << "placed: none while the migrator answers, then its none";
    // Unlike the gate without a contribution, this one got an answer from the migrator, and that
    // clears the diagnostic set at the start.
    EXPECT_EQ(StockStore::migrationDiagnostic(), std::nullopt);
    // Publishes the same shared pointer again, so nothing has changed and the count must stay at
    // 3.
    scope->publish(contribution);
    settle();
    EXPECT_EQ(asked.size(), 3);
    StockStore::resetCutOverState();
}
