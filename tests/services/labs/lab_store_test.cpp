// The lab store over the encrypted clinic database as the program installs it: orders and
// results as synced text documents, a result closing its order in the same batch, the
// clinic-wide outstanding list and the test pad.

#include "app/clinical_document_services.h"
#include "runtime/json_value.h"
#include "services/labs/lab_store.h"
#include "services/media/local_document_store.h"
#include "storage/database.h"
#include "support/test_clinic_database.h"

#include <gtest/gtest.h>

namespace {

// GoogleTest builds a new fixture for each test, so each one starts with its own clinic, two
// patients and no orders.
class LabStore_ : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = clinic.documents().labs;
        clinic.addPatient(QStringLiteral("P-1"), QStringLiteral("Asha Rao"));
        clinic.addPatient(QStringLiteral("P-2"), QStringLiteral("Vikram Sen"));
    }

    // Moves the clinic's test clock forward, so that orders placed one after another get different
    // times and "oldest" has a clear meaning.
    void later(int minutes) { clinic.clock->set(clinic.clock->now().plusSeconds(60 * minutes)); }
    // Rows written straight into the table, for lists larger than a test should write one by one.
    void insertOrders(int n, const QString& patient, bool closed, int firstMinute)
    {
        Database& db = *clinic.db().database();
        // One transaction for the whole batch, because committing thousands of rows one at a time
        // would be slow.
        db.transaction([&](Database& tx) {
            for (int i = 0; i < n; ++i) {
                LabOrder order;
                // The closed flag appears in the id as 0 or 1, so an outstanding order of P-1 is
                // "bulk-P-1-0-7". The cap test below relies on this form.
                order.id = QStringLiteral("bulk-%1-%2-%3").arg(patient).arg(closed).arg(i);
                order.patientId = patient;
                order.analyte = QStringLiteral("TSH");
                // The rows share one created_at, so their age can be read just from this time
                // inside the stored JSON. firstMinute places a whole batch before or after
                // another.
                order.orderedOn = Instant::fromUtc(2027, 1, 1).plusSeconds(60 * (firstMinute + i));
                if (closed)
                    order.resultId = QStringLiteral("r");
                tx.execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, "
                                          "file_content, created_at, updated_at, search_tags) VALUES (?, ?, 'text_payload', "
                                          "'x', 'lab_order', ?, '2027-01-01T00:00:00.000Z', '2027-01-01T00:00:00.000Z', '')"),
                           {order.id, patient, order.encode()});
            }
            return true;
        });
    }

    // Declared before the store, so it is destroyed after it.
    TestClinicDatabase clinic;
    std::shared_ptr<LabStore> store;
};

}  // namespace

// Two orders of one test under different spellings and one of another test show which order a
// result picks: the names are matched without regard to case or outer spaces, and the earlier of
// the two is closed.
TEST_F(LabStore_, aResultClosesTheOldestOutstandingOrderOfItsTestInTheSameBatch)
{
    const auto first = store->order(QStringLiteral("Haemoglobin"), QStringLiteral("P-1"));
    later(1);
    const auto second = store->order(QStringLiteral("haemoglobin"), QStringLiteral("P-1"));
    later(1);
    const auto other = store->order(QStringLiteral("TSH"), QStringLiteral("P-1"));
    ASSERT_TRUE(first && second && other);
    // A name of blanks gives no order, so three orders are expected below and not four.
    EXPECT_FALSE(store->order(QStringLiteral("   "), QStringLiteral("P-1")));
    later(1);

    const auto saved = store->saveResult(QStringLiteral("  HAEMOGLOBIN "), QStringLiteral("P-1"), QStringLiteral(" 9.8 "),
                                         QStringLiteral("g/dL"), 12.0, 16.0);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->analyte, QStringLiteral("HAEMOGLOBIN"));
    EXPECT_EQ(saved->value, QStringLiteral("9.8"));

    const QList<LabOrder> orders = store->ordersFor(QStringLiteral("P-1"));
    ASSERT_EQ(orders.size(), 3);
    EXPECT_EQ(orders[0].id, first->id);
    EXPECT_EQ(orders[0].resultId, saved->id);  // the older one only
    EXPECT_TRUE(orders[1].isOutstanding());
    EXPECT_TRUE(orders[2].isOutstanding());

    // The result and the closed order are each one synced document write.
    EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'document' AND entity_id = ?"),
                           {first->id}),
              2);
    const QList<LabResult> results = store->resultsFor(QStringLiteral("P-1"));
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0].refLow, 12.0);
    // The row's title is the trimmed test and value, and its search tags are "lab" and the test,
    // so the document can be found by either.
    EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE id = ? AND file_name = 'HAEMOGLOBIN 9.8' "
                                          "AND search_tags = 'lab HAEMOGLOBIN' AND file_path = 'text_payload'"),
                           {saved->id}),
              1);

    // A result of a test never ordered closes nothing and is kept; a blank value keeps nothing.
    ASSERT_TRUE(store->saveResult(QStringLiteral("Vitamin D"), QStringLiteral("P-1"), QStringLiteral("18"), {}, 30.0, {}));
    EXPECT_FALSE(store->saveResult(QStringLiteral("TSH"), QStringLiteral("P-1"), QStringLiteral("  "), {}, {}, {}));
    EXPECT_EQ(store->resultsFor(QStringLiteral("P-1")).size(), 2);
    // The TSH order is still open: the result with the blank value was refused before it could
    // close anything.
    EXPECT_EQ(store->ordersFor(QStringLiteral("P-1"))[2].resultId, QString());
}

TEST_F(LabStore_, aResultWhoseOrderCannotBeClosedIsNotKeptEither)
{
    const auto order = store->order(QStringLiteral("TSH"), QStringLiteral("P-1"));
    ASSERT_TRUE(order);
    // Makes the closing write fail and nothing else. It refuses a lab order whose JSON has no
    // empty result_id, that is a closed one; the order above is already stored, and the result row
    // has another doc_type. A TEMP trigger belongs to this connection and is not part of the
    // stored database.
    clinic.db().database()->execute(QStringLiteral(
        "CREATE TEMP TRIGGER refuse_close BEFORE INSERT ON local_documents WHEN NEW.doc_type = 'lab_order' "
        "AND NEW.file_content NOT LIKE '%\"result_id\":\"\"%' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    // The failure reaches the caller as an exception, and the result written in the same batch is
    // rolled back with it.
    EXPECT_ANY_THROW(store->saveResult(QStringLiteral("TSH"), QStringLiteral("P-1"), QStringLiteral("2.0"), {}, {}, {}));
    EXPECT_TRUE(store->resultsFor(QStringLiteral("P-1")).isEmpty());
    EXPECT_TRUE(store->ordersFor(QStringLiteral("P-1"))[0].isOutstanding());
    // The one entry is the order's own first write; the outbox rows of the failed batch are gone
    // as well.
    EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'document'")), 1);
}

TEST_F(LabStore_, pendingListsEveryOutstandingOrderOfTheClinicOldestFirst)
{
    const auto a = store->order(QStringLiteral("TSH"), QStringLiteral("P-2"));
    later(5);
    const auto b = store->order(QStringLiteral("HbA1c"), QStringLiteral("P-1"));
    later(5);
    const auto c = store->order(QStringLiteral("Blood urea"), QStringLiteral("P-1"));
    later(5);
    const auto d = store->order(QStringLiteral("LDL cholesterol"), QStringLiteral("P-2"));
    ASSERT_TRUE(a && b && c && d);
    // Each order but the first two leaves the list in its own way: this one by being cancelled,
    // the next by a result, and the last by its row being deleted.
    EXPECT_TRUE(store->cancel(*c));
    ASSERT_TRUE(store->saveResult(QStringLiteral("ldl cholesterol"), QStringLiteral("P-2"), QStringLiteral("90"), {}, {}, 100.0));
    // A peer's row may mark a live row with an empty delete time; a deleted row is gone.
    clinic.db().database()->execute(QStringLiteral("UPDATE local_documents SET deleted_at = '' WHERE id = ?"), {a->id});
    // Deleted through the document store and not the lab store, so pending() has to leave out rows
    // that others have deleted.
    const auto gone = store->order(QStringLiteral("TSH"), QStringLiteral("P-1"));
    clinic.db().localDocuments().deleteLocalDocument(gone->id);

    const QList<LabOrder> pending = store->pending();
    ASSERT_EQ(pending.size(), 2);
    EXPECT_EQ(pending[0].id, a->id);
    EXPECT_EQ(pending[1].id, b->id);
    EXPECT_EQ(store->patientNameFor(QStringLiteral("P-2")), QStringLiteral("Vikram Sen"));
    // An unknown patient is shown by the id, so the list has a label even without a patient row.
    EXPECT_EQ(store->patientNameFor(QStringLiteral("P-404")), QStringLiteral("P-404"));
    // P-1 had three orders: the outstanding one, the cancelled one and the deleted one, and just
    // the last is missing here.
    EXPECT_EQ(store->ordersFor(QStringLiteral("P-1")).size(), 2);  // cancelled ones stay on file
}

// The limit must count outstanding orders after the closed ones are left out, and when it is
// reached the newest orders are the ones dropped.
TEST_F(LabStore_, pendingCapsOutstandingOrdersNotRowsKeepingTheOldest)
{
    // Closed orders that come first in the table no longer push outstanding ones out.
    insertOrders(5200, QStringLiteral("P-1"), true, 0);
    insertOrders(3, QStringLiteral("P-2"), false, 10000);
    EXPECT_EQ(store->pending().size(), 3);

    // Now three more orders are outstanding than the limit allows, and these are all later than
    // the three of P-2.
    insertOrders(int(LabStore::kPendingLimit), QStringLiteral("P-1"), false, 20000);
    const QList<LabOrder> pending = store->pending();
    ASSERT_EQ(pending.size(), LabStore::kPendingLimit);
    EXPECT_EQ(pending.first().patientId, QStringLiteral("P-2"));
    // The three orders of P-2 take the first places, leaving limit - 3 for this batch, numbered
    // from 0, so the last index is limit - 4. With a limit of 10 that would be 7 orders, 0 to 6.
    EXPECT_EQ(pending.last().id, QStringLiteral("bulk-P-1-0-%1").arg(LabStore::kPendingLimit - 4));
}

TEST_F(LabStore_, theTestPadFallsBackToTheShippedFifteen)
{
    const QStringList shipped = LabStore::shippedPanel();
    ASSERT_EQ(shipped.size(), 15);
    EXPECT_EQ(shipped.first(), QStringLiteral("Haemoglobin"));
    EXPECT_EQ(shipped.last(), QStringLiteral("Vitamin D"));
    EXPECT_EQ(store->panel(), shipped);
    // Text that is not a JSON array and an array without a usable name are treated alike: the pad
    // is never empty, it shows the shipped list.
    for (const char* stored : {"", "   ", "not json", "{\"a\":1}", "[null, \"  \"]", "[]"}) {
        clinic.db().saveSetting(LabStore::kPanelKey, QString::fromUtf8(stored));
        EXPECT_EQ(store->panel(), shipped) << stored;
    }
    // Names are trimmed, null is dropped and the number 5 becomes "5". Repeats are kept, in the
    // stored order.
    clinic.db().saveSetting(LabStore::kPanelKey, QStringLiteral("[\" CRP \", null, 5, \"CRP\"]"));
    EXPECT_EQ(store->panel(), (QStringList{QStringLiteral("CRP"), QStringLiteral("5"), QStringLiteral("CRP")}));

    // Saving cleans the list before it is stored: the blank entry is dropped and " ESR " is
    // trimmed, but the second ESR stays.
    store->savePanel({QStringLiteral(" ESR "), QString(), QStringLiteral("CRP"), QStringLiteral("ESR")});
    EXPECT_EQ(clinic.db().getSetting(LabStore::kPanelKey), QStringLiteral("[\"ESR\",\"CRP\",\"ESR\"]"));
    EXPECT_EQ(store->panel(), (QStringList{QStringLiteral("ESR"), QStringLiteral("CRP"), QStringLiteral("ESR")}));
    // Saving nothing but blanks brings the shipped list back.
    store->savePanel({QStringLiteral("  ")});
    EXPECT_EQ(store->panel(), shipped);
}
