#pragma once

#include "runtime/json_value.h"
#include "services/bills/bill_status_receipt.h"
#include "services/local_record_context.h"

#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <mutex>
#include <optional>

class ClinicDateTime;
class Database;

// The bills of the clinic's local store. A bill is inserted once; a repeated save of the same
// bill keeps the stored row; afterwards only its payment status (under a sealed receipt,
// recorded in the same transaction) and its seen flag change here. Every write commits the row,
// its bill sync event and outbox row in one local transaction and then announces it on the bus
// ("bill_added" after a save, "bill_updated" after a status or seen change).
//
// A bill map has the keys of the Bill model (patientAddress and other non-columns are dropped).
// A bill read here is the stored row with isSeen as a boolean and services decoded.
// Synchronous: callers run these on a worker.
class BillStore {
public:
    using Authorized = std::function<bool()>;

    BillStore(LocalRecordContext context, BillReceiptRecorder recordReceipt);

    // Live or soft-deleted; none when the database is closed or no row has this id.
    std::optional<JsonObject> getBillById(const QString& id);
    // Live bills of the patient (chart number compared trimmed and upper-cased), newest first.
    QList<JsonObject> getBillsForPatient(const QString& patientId);
    // Live bills of the local calendar day of `day`, by date ascending.
    QList<JsonObject> getBillsForDay(const ClinicDateTime& day);

    // Inserts the bill, or keeps the stored one when it is the same bill; StateError
    // "dental_bill_id_conflict" when the id holds another bill, "dental_bill_authority_changed"
    // when `isAuthorized` answers false at any check. Nothing happens when the database is closed.
    void saveBill(const JsonObject& bill, const Authorized& isAuthorized = {});

    // Saves a bill paid at once: in one transaction inserts it as "Paid" (or, for the same stored
    // bill, moves it to "Paid"), with its sync event, and records the receipt; a failure stores
    // nothing. False when the database is closed or the stored bill is deleted (nothing is
    // written then). ArgumentError for a receipt that does not cover this bill and "Paid";
    // StateError "guard_unavailable" without a receipt recorder; otherwise as saveBill.
    bool savePaidBill(const JsonObject& bill, const BillStatusReceipt& receipt, const Authorized& isAuthorized = {});

    // Writes the status with its receipt in one transaction; false when the database is closed or
    // no live bill has this id. ArgumentError for a blank id, a status other than "Pending" or "Paid",
    // or a receipt that does not cover this bill and this status.
    bool updateBillStatus(const QString& billId, const QString& status, const BillStatusReceipt& receipt);

    // Stores the bill as seen (isSeen 1); false when closed, unknown or already seen.
    bool markBillSeen(const QString& billId);

    // The read form of a stored row.
    static JsonObject readForm(const JsonObject& row);
    // The identity a repeated save is compared on.
    static const QStringList& identityFields();

private:
    bool storeBill(const JsonObject& bill, const Authorized& isAuthorized, const BillStatusReceipt* paid);
    QSet<QString> columns(Database& tx);
    QString nowUtc() const;
    void announce(const QString& type, const QString& id);

    LocalRecordContext _ctx;
    BillReceiptRecorder _recordReceipt;
    std::mutex _columnsMutex;
    QSet<QString> _columns;
};
