/*
 * Drives the bill store through the fixture's test device and checks what each call leaves behind.
 * A test writes through bills(), then compares what getBillById returns with row counts read by
 * SQL, the running total from billEvents() and, where an EventLog is open, the bus messages it
 * drained. Direct SQL on device->db puts rows into states the tests need, such as soft-deleted
 * bills, edited patient details or unreadable services. Setting device->open to false exercises
 * the store with its database closed. Receipts carry a session and a sequence number that can be
 * recorded once, so the order of the sequence numbers within a test matters.
 */
#include "bill_store_fixture.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "utils/clinic_date_time.h"

using namespace billtest;

namespace {

// Runs f and returns the code of the StateError it throws, or an empty string when f returns
// normally. Comparing the result with a nonempty code therefore also fails if nothing was thrown.
// Exceptions of other types are not caught here and reach the test.
QString stateCode(const std::function<void()>& f)
{
    try {
        f();
    } catch (const StateError& e) {
        return e.code();
    }
    return QString();
}

}  // namespace

TEST_F(BillStoreTest, SaveStoresOneRowWithItsEventAndRepeatsWithoutChange)
{
    EventLog log(device->bus, {QStringLiteral("bill_added")});
    JsonObject padded = bill(QStringLiteral("b-1"));
    // The padded id and the plain one must land on the same row, so the store has to trim the id
    // before it looks for an existing bill. Without that, the count below would be 2.
    padded.insert(QStringLiteral("id"), QStringLiteral("  b-1 "));
    bills().saveBill(padded);
    bills().saveBill(bill(QStringLiteral("b-1")));
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM bills")), 1);
    EXPECT_EQ(device->billEvents(), 2);  // the repeat commits the stored row again
    EXPECT_EQ(log.drain(), (QStringList{QStringLiteral("bill_added:b-1"), QStringLiteral("bill_added:b-1")}));

    const auto stored = bills().getBillById(QStringLiteral("b-1"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value(QStringLiteral("id")).toString(), QStringLiteral("b-1"));
    // The time of day is dropped; the address is not a column; age is an integer.
    EXPECT_EQ(stored->value(QStringLiteral("date")).toString(), QStringLiteral("2024-05-29T00:00:00.000"));
    EXPECT_FALSE(stored->contains(QStringLiteral("patientAddress")));
    EXPECT_EQ(stored->value(QStringLiteral("patientAge")), JsonValue(34));
    EXPECT_EQ(stored->value(QStringLiteral("isSeen")), JsonValue(false));
    EXPECT_EQ(stored->value(QStringLiteral("services")).toObject().value(QStringLiteral("Consultation")).toReal(), 500.0);
    EXPECT_FALSE(stored->value(QStringLiteral("updated_at")).toString().isEmpty());
}

TEST_F(BillStoreTest, RepeatedSaveKeepsStoredFlagsAndRefusesAnotherBillUnderTheId)
{
    bills().saveBill(bill(QStringLiteral("b-1")));
    // Same identity fields, but a different flag and status. The save is accepted as a repeat and
    // the stored values win, so saveBill cannot be used to mark a bill paid or seen once it
    // exists.
    JsonObject seen = bill(QStringLiteral("b-1"));
    seen.insert(QStringLiteral("isSeen"), true);
    seen.insert(QStringLiteral("status"), QStringLiteral("Paid"));
    bills().saveBill(seen);
    // The query selects the flag itself, so count() gives its value and not a number of rows. This
    // works without a WHERE clause because the table holds one bill.
    EXPECT_EQ(device->count(QStringLiteral("SELECT isSeen FROM bills")), 0);
    EXPECT_EQ(bills().getBillById(QStringLiteral("b-1"))->value(QStringLiteral("status")).toString(), QStringLiteral("Pending"));

    // Each identity field that differs is a conflict; nothing is written.
    const qint64 before = device->billEvents();
    // Each pair changes one field of an otherwise identical bill, so a conflict can only come from
    // that field. For the first pair the stored amount is 500 and the new one 600.
    for (const auto& [key, value] : std::vector<std::pair<QString, JsonValue>>{
             {QStringLiteral("amount"), 600.0},
             {QStringLiteral("description"), QStringLiteral("Dressing")},
             {QStringLiteral("invoiceNo"), QStringLiteral("INV-9")},
             {QStringLiteral("patientId"), QStringLiteral("P2002")},
         }) {
        // A fresh copy per round keeps the change of one round from leaking into the next.
        JsonObject other = bill(QStringLiteral("b-1"));
        other.insert(key, value);
        EXPECT_EQ(stateCode([&] { bills().saveBill(other); }), QStringLiteral("dental_bill_id_conflict")) << key.toStdString();
    }
    EXPECT_EQ(device->billEvents(), before);
    EXPECT_EQ(bills().getBillById(QStringLiteral("b-1"))->value(QStringLiteral("amount")).toReal(), 500.0);

    // An integer amount is the same amount.
    JsonObject whole = bill(QStringLiteral("b-1"));
    // The stored amount reads back as the real number 500.0 and this one is an integer 500. The
    // identity check must compare them as numbers, or a harmless repeat would be refused as
    // another bill.
    whole.insert(QStringLiteral("amount"), 500);
    EXPECT_NO_THROW(bills().saveBill(whole));
}

TEST_F(BillStoreTest, ResavingTheOriginalBillAfterThePatientWasEditedSucceeds)
{
    bills().saveBill(bill(QStringLiteral("b-1")));
    // What an edit of the patient does to its bills: name, phone, age and gender follow the record.
    device->db->execute(QStringLiteral("UPDATE bills SET patientName = 'Asha V. Sharma', patientPhone = '9123456780', "
                                       "patientAge = 35, patientId = 'p1001 '"));
    // The stored patientId is now 'p1001 ' while the bill carries P1001, and the save still
    // succeeds: the chart number is compared without regard to case or outer spaces. Name, phone
    // and age differ too, but they are not part of a bill's identity. The next check shows that
    // the repeat does not put the old name back.
    EXPECT_NO_THROW(bills().saveBill(bill(QStringLiteral("b-1"))));
    EXPECT_EQ(bills().getBillById(QStringLiteral("b-1"))->value(QStringLiteral("patientName")).toString(),
              QStringLiteral("Asha V. Sharma"));
}

TEST_F(BillStoreTest, SaveRefusalsWriteNothing)
{
    try {
        // An id of spaces alone is empty once trimmed and is refused with an ArgumentError naming
        // the field. FAIL() is reached only if the save did not throw, and it ends the test there.
        bills().saveBill(bill(QStringLiteral("   ")));
        FAIL();
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.name(), QStringLiteral("bill.id"));
        EXPECT_EQ(e.message(), QStringLiteral("A nonempty canonical ID is required."));
    }
    // The authority may lapse at any of the checks, also inside the transaction.
    for (int lapseAt = 1; lapseAt <= 6; ++lapseAt) {
        // The callback counts its own calls and says no from call number lapseAt onwards. With
        // lapseAt 1 the first question is refused; with 3 the first two pass and the third is
        // refused. A save that asked fewer than six times would complete in the last round,
        // stateCode would return an empty string and the test would fail.
        int asked = 0;
        const auto authorized = [&] { return ++asked < lapseAt; };
        EXPECT_EQ(stateCode([&] { bills().saveBill(bill(QStringLiteral("b-2")), authorized); }),
                  QStringLiteral("dental_bill_authority_changed"))
            << lapseAt;
    }
    // Six refused attempts leave no row and no event, including those refused after the
    // transaction had begun, so such a refusal must roll back.
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM bills")), 0);
    EXPECT_EQ(device->billEvents(), 0);

    // With the database closed, saveBill returns without an error and the reads come back empty. A
    // caller cannot learn from saveBill alone that nothing was stored.
    device->open = false;
    EXPECT_NO_THROW(bills().saveBill(bill(QStringLiteral("b-3"))));
    EXPECT_FALSE(bills().getBillById(QStringLiteral("b-3")));
    EXPECT_TRUE(bills().getBillsForPatient(QStringLiteral("P1001")).isEmpty());
}

TEST_F(BillStoreTest, ReadsByPatientAndByLocalDay)
{
    bills().saveBill(bill(QStringLiteral("b-1"), 500, QStringLiteral("2024-05-28T09:00:00.000")));
    bills().saveBill(bill(QStringLiteral("b-2"), 800, QStringLiteral("2024-05-29T18:30:00.000")));
    bills().saveBill(bill(QStringLiteral("b-3"), 0, QStringLiteral("2024-05-30T00:00:00.000")));
    // This bill keeps the fixture's default date, which falls on 29 May 2024, so it belongs to the
    // same day as b-2 although it has another patient.
    JsonObject other = bill(QStringLiteral("b-4"));
    other.insert(QStringLiteral("patientId"), QStringLiteral("P2002"));
    bills().saveBill(other);
    // b-3 is the only bill of 30 May, so the empty result for that day further down can only come
    // from leaving out deleted bills.
    device->db->execute(QStringLiteral("UPDATE bills SET deleted_at = '2024-05-29T12:00:00.000Z' WHERE id = 'b-3'"));

    // Reduces a list to its ids in the order given, so the comparisons below check the order as
    // well as the content.
    auto ids = [](const QList<JsonObject>& list) {
        QStringList out;
        for (const auto& b : list)
            out.append(b.value(QStringLiteral("id")).toString());
        return out;
    };
    // Newest first, the chart number as the identity rule reads it, deleted bills left out.
    EXPECT_EQ(ids(bills().getBillsForPatient(QStringLiteral(" p1001"))), (QStringList{QStringLiteral("b-2"), QStringLiteral("b-1")}));
    // Asking at 23:59 still finds the bills of the whole local day, because the time of day in the
    // argument plays no part.
    EXPECT_EQ(ids(bills().getBillsForDay(ClinicDateTime::local(2024, 5, 29, 23, 59))),
              (QStringList{QStringLiteral("b-2"), QStringLiteral("b-4")}));
    EXPECT_TRUE(bills().getBillsForDay(ClinicDateTime::local(2024, 5, 30)).isEmpty());
    // A soft-deleted bill is still found by id.
    EXPECT_TRUE(bills().getBillById(QStringLiteral("b-3")));
    // Stored services that are not JSON read as an empty object.
    device->db->execute(QStringLiteral("UPDATE bills SET services = 'not json' WHERE id = 'b-1'"));
    EXPECT_TRUE(bills().getBillById(QStringLiteral("b-1"))->value(QStringLiteral("services")).toObject().isEmpty());
}

TEST_F(BillStoreTest, StatusChangeCommitsWithItsReceiptOnce)
{
    bills().saveBill(bill(QStringLiteral("b-1")));
    EventLog log(device->bus, {QStringLiteral("bill_updated")});
    // The id is padded while the receipt names plain b-1. The store has to trim the id before
    // comparing the two, or it would refuse this as a receipt for another bill.
    EXPECT_TRUE(bills().updateBillStatus(QStringLiteral(" b-1 "), QStringLiteral("Paid"), receiptFor(QStringLiteral("b-1"), QStringLiteral("Paid"))));
    EXPECT_EQ(bills().getBillById(QStringLiteral("b-1"))->value(QStringLiteral("status")).toString(), QStringLiteral("Paid"));
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM privileged_action_receipts WHERE target_id = 'b-1'")), 1);
    EXPECT_EQ(log.drain(), QStringList{QStringLiteral("bill_updated:b-1")});

    // The same session and sequence again: the receipt insert fails and the status stays.
    BillStatusReceipt again = receiptFor(QStringLiteral("b-1"), QStringLiteral("Pending"));
    // The receipt and the status belong to one transaction. If the status were committed on its
    // own, the failed receipt insert would leave the bill "Pending" with nothing on record to
    // account for it.
    EXPECT_ANY_THROW(bills().updateBillStatus(QStringLiteral("b-1"), QStringLiteral("Pending"), again));
    EXPECT_EQ(bills().getBillById(QStringLiteral("b-1"))->value(QStringLiteral("status")).toString(), QStringLiteral("Paid"));

    // A deleted bill (its sync event could only describe a live one) and an unknown id record no receipt.
    EXPECT_TRUE(bills().updateBillStatus(QStringLiteral("b-1"), QStringLiteral("Pending"), receiptFor(QStringLiteral("b-1"), QStringLiteral("Pending"), 2)));
    device->db->execute(QStringLiteral("UPDATE bills SET deleted_at = '2024-05-29T12:00:00.000Z'"));
    // A bill that cannot be changed gives false, not an exception. Callers must look at the result
    // to know whether the status was stored.
    EXPECT_FALSE(bills().updateBillStatus(QStringLiteral("b-1"), QStringLiteral("Paid"), receiptFor(QStringLiteral("b-1"), QStringLiteral("Paid"), 3)));
    EXPECT_FALSE(bills().updateBillStatus(QStringLiteral("b-9"), QStringLiteral("Paid"), receiptFor(QStringLiteral("b-9"), QStringLiteral("Paid"), 4)));
    // The two receipts are the first "Paid" one and the one with sequence 2. The repeated receipt
    // and those with sequences 3 and 4 left no row, which is why 4 can be used again below.
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM privileged_action_receipts")), 2);
    device->open = false;
    EXPECT_FALSE(bills().updateBillStatus(QStringLiteral("b-1"), QStringLiteral("Paid"), receiptFor(QStringLiteral("b-1"), QStringLiteral("Paid"), 4)));
}

TEST_F(BillStoreTest, StatusChangeRefusesReceiptsForAnotherChange)
{
    bills().saveBill(bill(QStringLiteral("b-1")));
    bills().saveBill(bill(QStringLiteral("b-2")));
    struct Case {
        const char* name;
        QString id;
        QString status;
        BillStatusReceipt receipt;
    };
    // In the first two cases the receipt disagrees with the call. In the last two it agrees:
    // "Refunded" matches "Refunded", and the blank id trims to the same empty text as the
    // receipt's. The refusal there must come from checking the arguments themselves.
    const std::vector<Case> cases{
        {"another bill", QStringLiteral("b-1"), QStringLiteral("Paid"), receiptFor(QStringLiteral("b-2"), QStringLiteral("Paid"))},
        {"another status", QStringLiteral("b-1"), QStringLiteral("Paid"), receiptFor(QStringLiteral("b-1"), QStringLiteral("Pending"))},
        {"unknown status", QStringLiteral("b-1"), QStringLiteral("Refunded"), receiptFor(QStringLiteral("b-1"), QStringLiteral("Refunded"))},
        {"blank id", QStringLiteral(" "), QStringLiteral("Paid"), receiptFor(QString(), QStringLiteral("Paid"))},
    };
    for (const auto& c : cases)
        EXPECT_THROW(bills().updateBillStatus(c.id, c.status, c.receipt), ArgumentError) << c.name;
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM privileged_action_receipts")), 0);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM bills WHERE status = 'Pending'")), 2);
}

TEST_F(BillStoreTest, PaidSaveStoresTheBillItsStatusAndItsReceiptInOneCommit)
{
    // Listening for both messages shows that a new paid bill is announced once as added, with no
    // bill_updated after it.
    EventLog log(device->bus, {QStringLiteral("bill_added"), QStringLiteral("bill_updated")});
    // The map's own status does not matter: the bill is stored "Paid".
    EXPECT_TRUE(bills().savePaidBill(bill(QStringLiteral(" b-1 ")), receiptFor(QStringLiteral("b-1"), QStringLiteral("Paid"), 1)));
    EXPECT_EQ(bills().getBillById(QStringLiteral("b-1"))->value(QStringLiteral("status")).toString(), QStringLiteral("Paid"));
    EXPECT_EQ(device->billEvents(), 1);  // peers never see the bill pending
    // Looks inside the queued payload, since other devices act on that and not on the local row.
    // It must already carry "Paid".
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'bill' AND json_extract(payload, '$.status') = 'Paid'")), 1);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM privileged_action_receipts WHERE target_id = 'b-1'")), 1);
    EXPECT_EQ(log.drain(), QStringList{QStringLiteral("bill_added:b-1")});

    // The same bill stored pending earlier is moved to "Paid" with the receipt; a repeat keeps it.
    bills().saveBill(bill(QStringLiteral("b-2")));
    // The paid save may follow a pending one, unlike saveBill, which keeps the stored status. The
    // repeat after it changes nothing on the bill but still records its own receipt, so it needs a
    // new sequence number; that is why b-2 ends with two receipts.
    EXPECT_TRUE(bills().savePaidBill(bill(QStringLiteral("b-2")), receiptFor(QStringLiteral("b-2"), QStringLiteral("Paid"), 2)));
    EXPECT_TRUE(bills().savePaidBill(bill(QStringLiteral("b-2")), receiptFor(QStringLiteral("b-2"), QStringLiteral("Paid"), 3)));
    EXPECT_EQ(bills().getBillById(QStringLiteral("b-2"))->value(QStringLiteral("status")).toString(), QStringLiteral("Paid"));
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM bills")), 2);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM privileged_action_receipts WHERE target_id = 'b-2'")), 2);
}

// A paid save that fails at any step stores nothing, so the retry that follows stores one bill.
TEST_F(BillStoreTest, AFailedPaidSaveLeavesNothingBehind)
{
    bills().saveBill(bill(QStringLiteral("b-2")));
    JsonObject deleted = bill(QStringLiteral("b-3"));
    bills().saveBill(deleted);
    device->db->execute(QStringLiteral("UPDATE bills SET deleted_at = '2024-05-29T12:00:00.000Z' WHERE id = 'b-3'"));
    deleted.insert(QStringLiteral("deleted_at"), QStringLiteral("2024-05-29T12:00:00.000Z"));
    recordReceipt(*device->db, receiptFor(QStringLiteral("b-0"), QStringLiteral("Paid"), 1));  // session-a, 1 is taken
    JsonObject other = bill(QStringLiteral("b-2"));
    other.insert(QStringLiteral("amount"), 600.0);
    // Taken after all the setup writes, so later comparisons with it measure the paid saves alone.
    const qint64 events = device->billEvents();

    struct Case {
        const char* name;
        JsonObject bill;
        BillStatusReceipt receipt;
        const char* failure;  // "argument", a state code, or "any"
    };
    // The first case is a valid bill whose receipt uses the taken sequence 1, so it fails only
    // when the receipt is recorded. The other three can share sequence 5 because none of them gets
    // as far as recording it.
    const Case cases[] = {
        {"the receipt cannot be recorded", bill(QStringLiteral("b-1")), receiptFor(QStringLiteral("b-1"), QStringLiteral("Paid"), 1), "any"},
        {"a receipt for another status", bill(QStringLiteral("b-1")), receiptFor(QStringLiteral("b-1"), QStringLiteral("Pending"), 5), "argument"},
        {"a receipt for another bill", bill(QStringLiteral("b-1")), receiptFor(QStringLiteral("b-2"), QStringLiteral("Paid"), 5), "argument"},
        {"another bill under the id", other, receiptFor(QStringLiteral("b-2"), QStringLiteral("Paid"), 5), "dental_bill_id_conflict"},
    };
    for (const Case& c : cases) {
        // Wrapped in a QByteArray so that == compares the text. On the bare const char* it would
        // compare addresses.
        const QByteArray expected(c.failure);
        if (expected == "argument")
            EXPECT_THROW(bills().savePaidBill(c.bill, c.receipt), ArgumentError) << c.name;
        else if (expected == "any")
            EXPECT_ANY_THROW(bills().savePaidBill(c.bill, c.receipt)) << c.name;
        else
            EXPECT_EQ(stateCode([&] { bills().savePaidBill(c.bill, c.receipt); }), QString::fromLatin1(c.failure)) << c.name;
    }
    // A deleted bill keeps its status and records no receipt; a closed database writes nothing.
    EXPECT_FALSE(bills().savePaidBill(deleted, receiptFor(QStringLiteral("b-3"), QStringLiteral("Paid"), 6)));
    EXPECT_EQ(bills().getBillById(QStringLiteral("b-3"))->value(QStringLiteral("status")).toString(), QStringLiteral("Pending"));
    EXPECT_FALSE(bills().getBillById(QStringLiteral("b-1")));
    EXPECT_EQ(bills().getBillById(QStringLiteral("b-2"))->value(QStringLiteral("status")).toString(), QStringLiteral("Pending"));
    EXPECT_EQ(device->billEvents(), events);
    // The one receipt is the one recorded by hand during setup.
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM privileged_action_receipts")), 1);
    device->open = false;
    EXPECT_FALSE(bills().savePaidBill(bill(QStringLiteral("b-4")), receiptFor(QStringLiteral("b-4"), QStringLiteral("Paid"), 7)));
    // Reopened before the read, because a closed database finds no bill at all and the check for
    // b-4 would then pass whatever had been written.
    device->open = true;
    EXPECT_FALSE(bills().getBillById(QStringLiteral("b-4")));

    // The retry with a fresh receipt stores the one bill.
    EXPECT_TRUE(bills().savePaidBill(bill(QStringLiteral("b-1")), receiptFor(QStringLiteral("b-1"), QStringLiteral("Paid"), 2)));
    // Sequence 1 is taken, so the retry uses 2. Had an earlier failure left a pending b-1 behind,
    // the bill count would not show it, but the check for b-1 above would.
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM bills WHERE id = 'b-1' AND status = 'Paid'")), 1);
    EXPECT_EQ(device->billEvents(), events + 1);
}

TEST_F(BillStoreTest, MarkingSeenStoresTheFlagOnce)
{
    bills().saveBill(bill(QStringLiteral("b-1")));
    // The save has already raised an event, so the final check is relative: three calls to
    // markBillSeen add exactly one. False covers both a bill already seen and an unknown id, and
    // neither queues anything for other devices.
    const qint64 events = device->billEvents();
    EXPECT_TRUE(bills().markBillSeen(QStringLiteral("b-1")));
    EXPECT_FALSE(bills().markBillSeen(QStringLiteral("b-1")));
    EXPECT_FALSE(bills().markBillSeen(QStringLiteral("b-9")));
    EXPECT_EQ(bills().getBillById(QStringLiteral("b-1"))->value(QStringLiteral("isSeen")), JsonValue(true));
    EXPECT_EQ(device->billEvents(), events + 1);
}
