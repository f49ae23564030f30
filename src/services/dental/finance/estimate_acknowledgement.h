#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/dental/finance/money_amount.h"

#include <QString>
#include <optional>

// The capacity of the person acknowledging an estimate; the wire text is the name.
enum class EstimateRespondentRole { patient, guardian, representative };
// How staff captured the acknowledgement: "staff_recorded_in_person", "staff_recorded_telephone".
enum class EstimateCaptureMethod { staffRecordedInPerson, staffRecordedTelephone };

// Who acknowledged an estimate revision, in what capacity, how and when, bound to the
// revision record, its snapshot hash and its total. Every refusal is a FormatError whose
// message is the code ("estimate_acknowledgement_keys_invalid", "_fields_invalid",
// "_type_invalid", "_enum_invalid", "_time_invalid", "_text_invalid", "_binding_invalid",
// "_basis_unexpected", "_capture_in_future", the money codes, or the timestamp formatter's
// "clinical_resource_timestamp_invalid").
class EstimateAcknowledgement {
public:
    static inline const QString Statement = QStringLiteral(
        "I have reviewed this estimate and acknowledge the listed treatment items, prices, and validity date.");
    static constexpr int StatementVersion = 1;

    struct Fields {
        EstimateCaptureMethod captureMethod = EstimateCaptureMethod::staffRecordedInPerson;
        Instant capturedAt;
        std::optional<QString> relationshipBasis;
        QString respondentName;
        EstimateRespondentRole respondentRole = EstimateRespondentRole::patient;
        QString revisionResourceId;
        QString snapshotHash;
        MoneyAmount amount = MoneyAmount::inr(0);
    };

    explicit EstimateAcknowledgement(Fields fields);
    static EstimateAcknowledgement fromJson(const JsonObject& json);

    const QString& revisionResourceId() const { return _f.revisionResourceId; }
    const QString& snapshotHash() const { return _f.snapshotHash; }
    const MoneyAmount& amount() const { return _f.amount; }
    const QString& respondentName() const { return _f.respondentName; }
    EstimateRespondentRole respondentRole() const { return _f.respondentRole; }
    const std::optional<QString>& relationshipBasis() const { return _f.relationshipBasis; }
    EstimateCaptureMethod captureMethod() const { return _f.captureMethod; }
    Instant capturedAt() const { return _f.capturedAt; }

    // The record that carries the acknowledgement was recorded at recordedAt: it must be
    // formattable and not earlier than the capture.
    void validateRecordedAt(Instant recordedAt) const;

    JsonObject toJson() const;

    static QString wireText(EstimateRespondentRole role);
    static QString wireText(EstimateCaptureMethod method);

private:
    Fields _f;
};
