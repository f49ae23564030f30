// The store room over a real clinic database: items and deliveries in their shared settings
// (synced as setting events), dispensings as "stock_issue" documents, the standings and alerts
// read back from them, and the read-only store room after an inventory cut-over.

#include "support/local_db_test_features.h"
#include "runtime/argument_error.h"
#include "runtime/json_reader.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/home/local_db_home_visit_figures.h"
#include "services/media/local_document_store.h"
#include "services/stock/stock_store.h"
#include "services/sync/inventory_migration_policy.h"
#include "support/outbox_events.h"
#include "support/patient_clinic_database.h"
#include "support/settable_clock.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

// The refusal a dispensing returns once the cut-over has been noticed, compared word for word.
const QString kReadOnly = QStringLiteral("Legacy store-room writes are unavailable while the inventory projection is active.");

// Each test gets its own clinic database and a clock that stands still until set. The members are
// built in declaration order, so the clock and the database have to stay above the store that
// takes them.
class StockStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cut-over flag and diagnostic are static, not part of a store object, so they would
        // leak from one test into the next. They are reset both before and after each test.
        StockStore::resetCutOverState();
        // Half past ten local time is 05:00 UTC in the Asia/Kolkata zone, which the expected issue
        // and receipt times below rely on.
        clock->setLocal(2027, 3, 5, 10, 30);
    }
    void TearDown() override { StockStore::resetCutOverState(); }

    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    PatientClinicDatabase clinic;
    StockStore store{clinic.db(), clock};

    Database& db() { return *clinic.db().database(); }
    // A missing setting and an empty one both come back as an empty string here; a test that must
    // tell them apart asks getSetting itself.
    QString setting(const QString& key) { return clinic.db().getSetting(key).value_or(QString()); }
    // Writes the row directly instead of going through saveSetting, so a test can plant text that
    // the store would not write itself, without meeting the write guard.
    void putSetting(const QString& key, const QString& value)
    {
        db().execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?1, ?2)"), {key, value});
    }
    void addMarker() { putSetting(InventoryMigrationPolicy::kMarkerKey, QStringLiteral("{}")); }
    qint64 outboxCount(const QString& entityType, const QString& entityId)
    {
        return clinic.count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = ?1 AND entity_id = ?2"),
                            {entityType, entityId});
    }
    // A refused save is reported as a failure and a blank item is returned, so the caller never
    // dereferences an empty optional. The item's id is generated by the store, which is why tests
    // keep the returned object.
    StockItem item(const QString& name = QStringLiteral("Paracetamol"), qint64 reorder = 0)
    {
        const auto saved = store.saveItem(name, reorder, QStringLiteral("tablet"));
        EXPECT_TRUE(saved);
        return saved.value_or(StockItem{});
    }
    // Every delivery made here has the batch number B1, so tests tell batches apart by id.
    StockBatch delivery(const StockItem& of, qint64 quantity, std::optional<ClinicDateTime> expiry)
    {
        const auto received = store.receive(QStringLiteral("B1"), expiry, of.id, quantity);
        EXPECT_TRUE(received);
        return received.value_or(StockBatch{});
    }
};

}  // namespace

TEST_F(StockStoreTest, ItemsAndDeliveriesAreSharedSettingsThatSync)
{
    const std::optional<StockItem> saved = store.saveItem(QStringLiteral("  Amoxicillin "), -5, QStringLiteral(" capsule "));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(SecureRandom::isCanonicalUuid(saved->id));
    EXPECT_EQ(saved->name, QStringLiteral("Amoxicillin"));
    EXPECT_EQ(saved->unit, QStringLiteral("capsule"));
    EXPECT_EQ(saved->reorderLevel, 0) << "a negative reorder level is stored as 0";
    // The whole setting is compared as text, so the generated id has to be filled in and the key
    // order matters to the test.
    EXPECT_EQ(setting(StockStore::kItemsKey),
              QStringLiteral(R"([{"id":"%1","name":"Amoxicillin","unit":"capsule","reorder_level":0,"active":true}])").arg(saved->id));
    // One save has to queue exactly one sync event, filed under the key of the setting and not
    // under the item's id.
    EXPECT_EQ(outboxCount(QStringLiteral("setting"), StockStore::kItemsKey), 1);

    const std::optional<StockBatch> batch =
        store.receive(QStringLiteral("  LOT 42 "), ClinicDateTime::local(2027, 9, 1), saved->id, 30);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->batchNo, QStringLiteral("LOT 42"));
    // The receipt time comes from the clock: 10:30 local on 5 March is 05:00 UTC.
    EXPECT_EQ(batch->receivedAt.toIsoString(), QStringLiteral("2027-03-05T05:00:00.000Z"));
    // The stored array is parsed again rather than read through batches(), so the check sees the
    // text form of the expiry: local midnight without a zone mark.
    const JsonValue stored = JsonReader::read(setting(StockStore::kBatchesKey).toUtf8()).value;
    ASSERT_EQ(stored.toArray().size(), 1);
    EXPECT_EQ(stored.toArray().at(0).toObject().value(QStringLiteral("expiry")).toString(),
              QStringLiteral("2027-09-01T00:00:00.000"));
    EXPECT_EQ(outboxCount(QStringLiteral("setting"), StockStore::kBatchesKey), 1);

    // Appended in order, every write the whole array.
    const StockItem second = item(QStringLiteral("Bandage"));
    const QList<StockItem> items = store.items();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].id, saved->id);
    EXPECT_EQ(items[1].id, second.id);
    EXPECT_EQ(store.batches().size(), 1);
}

TEST_F(StockStoreTest, RefusedInputWritesNothing)
{
    // Three refusals are covered: a blank item name, a quantity of 0 and a blank item id. The
    // single item saved in between shows that the store itself is still writable.
    EXPECT_FALSE(store.saveItem(QStringLiteral("   "), 3, QString()));
    const StockItem one = item();
    EXPECT_FALSE(store.receive(QString(), std::nullopt, one.id, 0));
    EXPECT_FALSE(store.receive(QString(), std::nullopt, QStringLiteral("  "), 5));
    EXPECT_EQ(store.items().size(), 1);
    EXPECT_TRUE(setting(StockStore::kBatchesKey).isEmpty());
    EXPECT_FALSE(StockStore::legacyReadOnly()) << "a refused input is not the cut-over";
    // A delivery of an item that does not exist is stored and simply never shown.
    EXPECT_TRUE(store.receive(QString(), std::nullopt, QStringLiteral("gone"), 5));
    EXPECT_EQ(store.batches().size(), 1);
    EXPECT_EQ(store.overview().size(), 1);
    EXPECT_TRUE(store.overview().at(0).batches.isEmpty());
}

TEST_F(StockStoreTest, UnreadableStoredTextNeverFailsAReadAndSurvivesAWrite)
{
    item(QStringLiteral("Seed"));  // the clinic's first synced write sets up its sync state
    // An object, broken text, blank text and a bare number have one thing in common: none is a
    // JSON array. Each must read as an empty list and not as an error.
    for (const QString& text : {QStringLiteral("{}"), QStringLiteral("not json"), QStringLiteral("   "), QStringLiteral("7")}) {
        putSetting(StockStore::kItemsKey, text);
        EXPECT_TRUE(store.items().isEmpty()) << text.toStdString();
    }
    // Another device's element this build cannot read, and one with keys of a newer build.
    putSetting(StockStore::kItemsKey,
               QStringLiteral(R"([{"id":"x1"},{"id":"n1","name":"Gauze","unit":"roll","reorder_level":2,"active":true,"pack":6}])"));
    // Element x1 has no name and is skipped by the reader, so of two stored elements only n1 is
    // listed.
    ASSERT_EQ(store.items().size(), 1);
    // The write must append to the stored array as it stands, not to the list of items it could
    // read. Rebuilding from that list would drop x1 and the unknown "pack" key, and on the next
    // sync other devices would lose them too.
    const StockItem added = item(QStringLiteral("Cotton"));
    const JsonArray stored = JsonReader::read(setting(StockStore::kItemsKey).toUtf8()).value.toArray();
    ASSERT_EQ(stored.size(), 3);
    EXPECT_EQ(stored.at(0).toObject().keys(), QStringList{QStringLiteral("id")}) << "kept as it was stored";
    EXPECT_EQ(stored.at(1).toObject().value(QStringLiteral("pack")).toInteger(), 6);
    EXPECT_EQ(stored.at(2).toObject().value(QStringLiteral("id")).toString(), added.id);
}

TEST_F(StockStoreTest, DispensingRecordsAnIssueDocumentThatLowersTheBatch)
{
    // The numbers run through the whole test: 10 received, 3 and then 4 dispensed, leaving 3,
    // which is below the reorder level of 5.
    const StockItem para = item(QStringLiteral("Paracetamol"), 5);
    const StockBatch b = delivery(para, 10, ClinicDateTime::local(2027, 4, 1));
    const StockDispenseResult first = store.dispense(b.id, QStringLiteral("visit-1"), para.id, QStringLiteral("p-12"), 3);
    ASSERT_TRUE(first.issue) << first.refusal.value_or(QString()).toStdString();
    EXPECT_FALSE(first.refusal);
    // The document carries the id of the issue, so the row can be looked up with it and the same
    // id is used for its sync event and its deletion.
    const std::optional<SyncStoredRow> row = clinic.db().localDocuments().getDocumentById(first.issue->id);
    ASSERT_TRUE(row);
    auto column = [&](const char* name) { return row->value(QString::fromLatin1(name)).json().toString(); };
    EXPECT_EQ(column("doc_type"), QStringLiteral("stock_issue"));
    EXPECT_EQ(column("file_name"), QStringLiteral("Dispensed"));
    EXPECT_EQ(column("file_path"), QStringLiteral("text_payload"));
    EXPECT_EQ(column("search_tags"), QStringLiteral("dispensed"));
    // The column holds the patient id in upper case while the JSON inside the document keeps the
    // caller's spelling, so the two must not be compared directly.
    EXPECT_EQ(column("patient_id"), QStringLiteral("P-12"));
    const JsonObject content = JsonReader::read(column("file_content").toUtf8()).value.toObject();
    EXPECT_EQ(content.value(QStringLiteral("patient_id")).toString(), QStringLiteral("p-12")) << "as the caller gave it";
    EXPECT_EQ(content.value(QStringLiteral("encounter_id")).toString(), QStringLiteral("visit-1"));
    EXPECT_EQ(content.value(QStringLiteral("issued_at")).toString(), QStringLiteral("2027-03-05T05:00:00.000Z"));
    EXPECT_EQ(outboxCount(QStringLiteral("document"), first.issue->id), 1);

    ASSERT_TRUE(store.dispense(b.id, std::nullopt, para.id, QStringLiteral("P-13"), 4).issue);
    // Asking for 4 again fails because 10 - 3 - 4 leaves 3. The remainder is worked out from the
    // stored issues, as nothing on the batch itself is changed.
    EXPECT_EQ(store.dispense(b.id, std::nullopt, para.id, QStringLiteral("P-13"), 4).refusal,
              QStringLiteral("Only 3 left in that batch."));
    QList<ItemStanding> overview = store.overview();
    ASSERT_EQ(overview.size(), 1);
    EXPECT_EQ(overview[0].usable(), 3);
    EXPECT_TRUE(overview[0].isLow());
    EXPECT_EQ(store.issues().size(), 2);

    // A deleted issue document no longer counts.
    clinic.db().localDocuments().deleteLocalDocument(first.issue->id);
    // Deleting the issue of 3 gives that quantity back: 10 - 4 leaves 6. It works because the
    // standing is computed anew from the issues that remain.
    overview = store.overview();
    EXPECT_EQ(overview[0].usable(), 6);
    EXPECT_EQ(store.issues().size(), 1);
}

TEST_F(StockStoreTest, DispensingRefusalsWriteNothing)
{
    const StockItem para = item();
    const StockItem other = item(QStringLiteral("Other"));
    // The expiry is midnight at the start of today, and the clock stands at 10:30, so this batch
    // has already expired.
    const StockBatch expired = delivery(para, 5, ClinicDateTime::local(2027, 3, 5));
    const StockBatch good = delivery(para, 2, std::nullopt);
    const StockBatch foreign = delivery(other, 9, std::nullopt);
    struct Case {
        QString batch;
        qint64 quantity;
        QString refusal;
    };
    // The first row breaks two rules at once, and the quantity message wins, so the quantity is
    // tested before the expiry. A batch belonging to another item gets the same answer as a batch
    // id that does not exist.
    const QList<Case> cases{
        {expired.id, 0, QStringLiteral("The quantity has to be at least one.")},
        {expired.id, 1, QStringLiteral("That batch expired 5/3/2027 and cannot be dispensed. Clear it from the shelf.")},
        {good.id, 3, QStringLiteral("Only 2 left in that batch.")},
        {foreign.id, 1, QStringLiteral("That batch is not in the store room.")},
        {QStringLiteral("no-such-batch"), 1, QStringLiteral("That batch is not in the store room.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal.toStdString());
        const StockDispenseResult result = store.dispense(c.batch, std::nullopt, para.id, QStringLiteral("P-1"), c.quantity);
        EXPECT_FALSE(result.issue);
        EXPECT_EQ(result.refusal, c.refusal);
    }
    // An empty patient is the caller's mistake, not a sentence for the user.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { (void)store.dispense(good.id, std::nullopt, para.id, QString(), 1); }),
              QStringLiteral("A nonempty canonical ID is required."));
    EXPECT_TRUE(store.issues().isEmpty());
    // Counting rows directly catches a document that was written but that issues() would skip as
    // unreadable.
    EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE doc_type = 'stock_issue'")), 0);
}

TEST_F(StockStoreTest, AlertsCountLowItemsAndBatchesDatingOutOrExpiredWithStock)
{
    // A stock equal to the reorder level already counts as low: 10 left against a level of 10. The
    // item Plenty, with 11 against 10, is just above it and is not counted.
    const StockItem low = item(QStringLiteral("Low"), 10);
    delivery(low, 10, std::nullopt);
    const StockItem dated = item(QStringLiteral("Dated"), 0);
    delivery(dated, 4, ClinicDateTime::local(2027, 4, 20));  // within 60 days
    delivery(dated, 4, ClinicDateTime::local(2027, 2, 1));   // expired, still on the shelf
    // The refusal on the next line leaves this batch with its 1 unit, so despite its name it still
    // counts as expired with stock.
    const StockBatch emptied = delivery(dated, 1, ClinicDateTime::local(2027, 2, 2));
    ASSERT_TRUE(store.dispense(emptied.id, std::nullopt, dated.id, QStringLiteral("P-1"), 1).refusal);  // expired: refused
    delivery(dated, 4, ClinicDateTime::local(2027, 6, 1));   // 88 days out
    const StockItem plenty = item(QStringLiteral("Plenty"), 10);
    delivery(plenty, 11, std::nullopt);
    const StockAlerts alerts = store.alerts();
    EXPECT_EQ(alerts.lowItems, 1);
    // The three are the batches dated 20 April (46 days ahead), 1 February and 2 February. The one
    // dated 1 June lies outside the 60 days.
    EXPECT_EQ(alerts.expiringBatches, 3);
}

TEST_F(StockStoreTest, OverviewListsActiveItemsByCodeUnitOrder)
{
    // The first three elements have no active key and count as active. Aspirin is switched off and
    // must not appear, although it would sort first.
    putSetting(StockStore::kItemsKey,
               QStringLiteral(R"([{"id":"1","name":"apple"},{"id":"2","name":"Zinc"},{"id":"3","name":"bandage"},)"
                              R"({"id":"4","name":"Aspirin","active":false}])"));
    QStringList names;
    for (const ItemStanding& s : store.overview()) {
        names.append(s.item.name);
        EXPECT_EQ(s.asOf.instant(), clock->now());
    }
    // Upper case letters have lower code units than lower case ones, so Zinc comes before apple. A
    // sort that followed the locale or ignored case would put it last.
    EXPECT_EQ(names, (QStringList{"Zinc", "apple", "bandage"}));
}

TEST_F(StockStoreTest, AfterTheCutOverEveryWriteIsRefusedAndReadsStillWork)
{
    // The item and the delivery have to be stored before the marker is added, since no write gets
    // through afterwards.
    const StockItem para = item();
    const StockBatch b = delivery(para, 10, std::nullopt);
    addMarker();
    // The flag is a remembered result, not a lookup: it stays off although the marker row is
    // already there, until a write tests for it.
    EXPECT_FALSE(StockStore::legacyReadOnly());
    EXPECT_EQ(store.overview().size(), 1) << "merely reading does not test the marker";
    EXPECT_FALSE(StockStore::legacyReadOnly());

    // This refused save is the first to meet the marker, and it is what switches the flag and the
    // diagnostic on.
    EXPECT_FALSE(store.saveItem(QStringLiteral("New"), 0, QString()));
    EXPECT_TRUE(StockStore::legacyReadOnly());
    EXPECT_EQ(StockStore::migrationDiagnostic(), QStringLiteral("inventory_projection_authority_unavailable"));
    EXPECT_FALSE(store.receive(QString(), std::nullopt, para.id, 5));
    const StockDispenseResult refused = store.dispense(b.id, std::nullopt, para.id, QStringLiteral("P-1"), 1);
    EXPECT_EQ(refused.refusal, kReadOnly);
    EXPECT_FALSE(refused.issue);
    // The counts are the same as before the marker, so the refused writes left nothing behind and
    // the reads ignore the flag.
    EXPECT_EQ(store.items().size(), 1);
    EXPECT_EQ(store.batches().size(), 1);
    EXPECT_TRUE(store.issues().isEmpty());

    // Composing the runtime at the next start clears the flag and the diagnostic.
    StockStore::resetCutOverState();
    EXPECT_FALSE(StockStore::legacyReadOnly());
    EXPECT_FALSE(StockStore::migrationDiagnostic());
}

TEST_F(StockStoreTest, TheWriteGuardReadsTheMarkerInsideTheTransaction)
{
    // Without a marker the guard allows the write and leaves the flag alone.
    EXPECT_TRUE(db().transaction([](Database& tx) { return StockStore::legacyWriteGuard(tx); }));
    EXPECT_FALSE(StockStore::legacyReadOnly());

    // A marker that arrived after the checks before the write: the setting write fails inside
    // its transaction and nothing is stored.
    SaveSettingOptions options;
    // The guard is called inside the write's own transaction. Inserting the marker there and then
    // calling the real guard imitates a cut-over that lands between the earlier checks and the
    // write.
    options.writeGuard = [this](Database& tx) {
        tx.execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES (?1, '1')"), {InventoryMigrationPolicy::kMarkerKey});
        return StockStore::legacyWriteGuard(tx);
    };
    // A guard that returns false makes saveSetting throw, which rolls back the setting and the
    // marker row inserted in the same transaction.
    EXPECT_EQ(thrownMessage<StateError>([&] { clinic.db().saveSetting(StockStore::kItemsKey, QStringLiteral("[]"), options); }),
              QStringLiteral("shared_setting_write_authorization_revoked"));
    EXPECT_FALSE(clinic.db().getSetting(StockStore::kItemsKey));
    EXPECT_FALSE(InventoryMigrationPolicy::markerPresent(db())) << "rolled back with the write";
    // The flag lives in memory and is not undone by the rollback, so it stays on although the
    // marker row is gone again.
    EXPECT_TRUE(StockStore::legacyReadOnly());
    EXPECT_EQ(StockStore::migrationDiagnostic(), QStringLiteral("inventory_projection_authority_unavailable"));

    // A marker row that cannot be read.
    StockStore::resetCutOverState();
    // With the table renamed the marker cannot be read, and the guard must answer false instead of
    // letting the write through. The exception at the end rolls the rename back, so the table is
    // in place again when the test finishes. This case has a diagnostic of its own, different from
    // the one for a marker that is present.
    EXPECT_THROW(db().transaction([](Database& tx) {
        tx.execute(QStringLiteral("ALTER TABLE device_settings RENAME TO device_settings_away"));
        EXPECT_FALSE(StockStore::legacyWriteGuard(tx));
        throw StateError(QStringLiteral("undo"));
    }),
                 StateError);
    EXPECT_EQ(StockStore::migrationDiagnostic(), QStringLiteral("inventory_cutover_marker_invalid"));
}

TEST(StockStoreDiagnostic, IsTrimmedAndCutTo128CodeUnits)
{
    // Of 200 characters the first 128 are kept. Text that is blank after trimming counts as no
    // diagnostic, just like nullopt.
    StockStore::setMigrationDiagnostic(QString(200, u'x'));
    EXPECT_EQ(StockStore::migrationDiagnostic(), QString(128, u'x'));
    StockStore::setMigrationDiagnostic(QStringLiteral("  paused  "));
    EXPECT_EQ(StockStore::migrationDiagnostic(), QStringLiteral("paused"));
    StockStore::setMigrationDiagnostic(QStringLiteral("   "));
    EXPECT_FALSE(StockStore::migrationDiagnostic());
    StockStore::setMigrationDiagnostic(QStringLiteral("x"));
    StockStore::setMigrationDiagnostic(std::nullopt);
    // Ending with no diagnostic matters beyond this check, because the value is static and this
    // test has no fixture to reset it.
    EXPECT_FALSE(StockStore::migrationDiagnostic());
}

TEST_F(StockStoreTest, OverlappingWritesOnOneDeviceKeepEveryItem)
{
    // Each save reads the whole array, appends one item and writes it back. If two threads read
    // the same array, the later write would erase the other's item, so reading and writing must
    // happen as one step.
    auto writer = [this](const QString& prefix) {
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(store.saveItem(prefix + QString::number(i), 0, QString()));
    };
    std::thread a(writer, QStringLiteral("a"));
    std::thread b(writer, QStringLiteral("b"));
    a.join();
    b.join();
    // Two writers with five items each must give 10; a lost update would show as a smaller number.
    EXPECT_EQ(store.items().size(), 10);
}

// Home's store room chip counts what this clinic's records say.
TEST_F(StockStoreTest, HomeFiguresCountTheStoreRoomAlerts)
{
    // The callback is asked on each call of stockAlerts(), so later deliveries show up without a
    // new figures object. The pair holds the expiring batches first and the low items second.
    LocalDbHomeVisitFigures figures(clinic.db(), [this] {
        const StockAlerts alerts = store.alerts();
        return std::make_pair(alerts.expiringBatches, alerts.lowItems);
    });
    EXPECT_EQ(figures.stockAlerts(), std::make_pair(0, 0));
    const StockItem gloves = item(QStringLiteral("Gloves"), 50);
    delivery(gloves, 20, ClinicDateTime::local(2027, 3, 25));
    // One delivery raises both figures: 20 gloves are below the level of 50, and the expiry on 25
    // March is 20 days ahead.
    EXPECT_EQ(figures.stockAlerts(), std::make_pair(1, 1));
    EXPECT_EQ(LocalDbHomeVisitFigures(clinic.db()).stockAlerts(), std::make_pair(0, 0)) << "no store room given";
}

// With no clinic database open nothing is written, and nothing claims a cut-over that did not
// happen: the read-only flag and the diagnostic stay off.
TEST(StockStoreWithoutADatabase, RefusesWithoutTurningReadOnly)
{
    // This test has no fixture, so it resets the static cut-over state itself before checking that
    // it stays off.
    StockStore::resetCutOverState();
    LocalDbTestFeatures dbFeatures;
    // The service is built with empty dependencies and never opened, so reads give empty lists and
    // writes are refused.
    LocalDbService closed{LocalDbService::Dependencies{}, dbFeatures.features()};
    StockStore store(closed);
    EXPECT_TRUE(store.items().isEmpty());
    EXPECT_TRUE(store.issues().isEmpty());
    EXPECT_FALSE(store.saveItem(QStringLiteral("Gauze"), 0, QString()));
    EXPECT_FALSE(store.receive(QString(), std::nullopt, QStringLiteral("item"), 3));
    // The wording differs from the cut-over refusal, so the user is not told that the store room
    // has become read-only.
    EXPECT_EQ(store.dispense(QStringLiteral("b"), std::nullopt, QStringLiteral("item"), QStringLiteral("P-1"), 1).refusal,
              QStringLiteral("That could not be recorded, so nothing was dispensed."));
    EXPECT_FALSE(StockStore::legacyReadOnly());
    EXPECT_FALSE(StockStore::migrationDiagnostic());
}
