/*
 * Builds the bytes that a receipt's HMAC covers: a canonical JSON object of the receipt's facts
 * under a fixed domain text. Sealing and verifying must pass identical values, since a change in
 * any member changes the bytes.
 */
#include "services/security/sealed_action_receipt.h"

#include "runtime/json_value.h"
#include "services/security/protocol_v2_canonical_json.h"

const char* const SealedActionReceipt::kDomain = "Halvyra/v2/sealed-action-receipt";

QByteArray SealedActionReceipt::macInput(const QString& sessionId, std::int64_t sequence, const QString& targetType,
                                         const QString& targetId, const QString& postMutationDigest, Instant sealedAt,
                                         Instant sessionOpenedAt)
{
    // The kind is a constant here and not a parameter. Both times enter as integer milliseconds,
    // and sessionKeySeal is not among the covered members.
    return ProtocolV2CanonicalJson::instance().encode(JsonObject{
        {QStringLiteral("domain"), QString::fromLatin1(kDomain)},
        {QStringLiteral("kind"), highRiskActionKindWireName(HighRiskActionKind::changeExistingBillPayment)},
        {QStringLiteral("post_mutation_digest"), postMutationDigest},
        {QStringLiteral("sealed_at_utc_ms"), JsonValue(static_cast<long long>(sealedAt.millis()))},
        {QStringLiteral("sequence"), JsonValue(static_cast<long long>(sequence))},
        {QStringLiteral("session_id"), sessionId},
        {QStringLiteral("session_opened_at_utc_ms"), JsonValue(static_cast<long long>(sessionOpenedAt.millis()))},
        {QStringLiteral("target_id"), targetId},
        {QStringLiteral("target_type"), targetType},
    });
}
