#pragma once

#include "runtime/json_value.h"

#include <QString>

// The withdrawal of an estimate acknowledgement: the record that carried it and why. Every
// refusal is a FormatError: "estimate_acknowledgement_keys_invalid",
// "estimate_acknowledgement_type_invalid", "estimate_acknowledgement_text_invalid".
class EstimateAcknowledgementWithdrawal {
public:
    EstimateAcknowledgementWithdrawal(QString acknowledgementResourceId, QString reason);
    static EstimateAcknowledgementWithdrawal fromJson(const JsonObject& json);

    const QString& acknowledgementResourceId() const { return _acknowledgementResourceId; }
    const QString& reason() const { return _reason; }
    JsonObject toJson() const;

private:
    QString _acknowledgementResourceId;
    QString _reason;
};
