/*
 * Checks, reads and writes the withdrawal of an acknowledgement. fromJson settles the key set and
 * the types, and the constructor then applies the length limits, so both ways of building one end
 * in the same text check.
 */
#include "services/dental/finance/estimate_acknowledgement_withdrawal.h"

#include "runtime/format_error.h"
#include "services/dental/finance/finance_value.h"

EstimateAcknowledgementWithdrawal::EstimateAcknowledgementWithdrawal(QString acknowledgementResourceId, QString reason)
    : _acknowledgementResourceId(std::move(acknowledgementResourceId)), _reason(std::move(reason))
{
    // Both texts share one code, so the error does not tell which of them was refused.
    if (!FinanceValue::isBoundedText(_acknowledgementResourceId, 128) || !FinanceValue::isBoundedText(_reason, 512))
        throw FormatError(QStringLiteral("estimate_acknowledgement_text_invalid"));
}

EstimateAcknowledgementWithdrawal EstimateAcknowledgementWithdrawal::fromJson(const JsonObject& json)
{
    static const QStringList keys{QStringLiteral("acknowledgement_resource_id"), QStringLiteral("reason")};
    // Must come before the lookups, which rely on both keys being there.
    if (!FinanceValue::hasExactKeys(json, keys))
        throw FormatError(QStringLiteral("estimate_acknowledgement_keys_invalid"));
    const JsonValue& id = json.value(keys[0]);
    const JsonValue& reason = json.value(keys[1]);
    if (!id.isString() || !reason.isString())
        throw FormatError(QStringLiteral("estimate_acknowledgement_type_invalid"));
    return EstimateAcknowledgementWithdrawal(id.toString(), reason.toString());
}

JsonObject EstimateAcknowledgementWithdrawal::toJson() const
{
    // These names must stay equal to the keys in fromJson, which accepts no others.
    return JsonObject{{"acknowledgement_resource_id", _acknowledgementResourceId}, {"reason", _reason}};
}
