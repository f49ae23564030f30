#pragma once

#include "runtime/json_value.h"
#include "utils/clinic_date_time.h"

#include <QString>
#include <optional>

// One dispensing of a quantity from a batch to a patient: the text content of its own local
// document (type "stock_issue"), so every device counts what is left from the same record.
struct StockIssue {
    QString id;  // also the id of its document
    QString itemId;
    QString batchId;
    QString patientId;  // as the caller gave it
    qint64 quantity = 0;
    ClinicDateTime issuedAt;  // UTC
    QString encounterId;      // the visit note it was dispensed from; empty when none
    QString issuedBy;

    // The keys id, item_id, batch_id, patient_id, quantity, issued_at, encounter_id, issued_by,
    // in that order ("encounter_id" null when empty).
    JsonObject toJson() const;
    QString toJsonText() const;
    // None unless it is a map with an id, item and batch ids, a whole quantity and a readable
    // "issued_at".
    static std::optional<StockIssue> tryFromJson(const JsonValue& value);
};
