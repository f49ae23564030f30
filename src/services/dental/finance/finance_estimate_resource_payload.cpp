/*
 * Turns the raw payload of an estimate record into a typed object, or throws the code of the first
 * broken rule. fromPayload checks the key set, parses the nested maps, then tests how version,
 * event kind and maps fit together, and last compares the stored hash with one computed from the
 * parsed snapshot. The object is returned only after all of this, and the private constructor
 * leaves no other way to build one from scratch.
 */
#include "services/dental/finance/finance_estimate_resource_payload.h"

#include "runtime/format_error.h"
#include "services/dental/finance/finance_estimate_resource_types.h"
#include "services/dental/finance/finance_value.h"

namespace {

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

// The map under key, none for null; code when it is neither.
const JsonObject* optionalMap(const JsonObject& payload, const char* key, const char* code)
{
    // Absent and null count alike because the acknowledgement keys do not belong to payloads below
    // version 3, while from version 3 on they are required but may be null.
    const JsonValue* v = payload.find(QString::fromLatin1(key));
    if (!v || v->isNull())
        return nullptr;
    if (!v->isObject())
        refuse(code);
    return v->objectPtr();
}

} // namespace

std::optional<QString> FinanceEstimateResourcePayload::snapshotHash() const
{
    // Computed anew at each call, not stored, so callers that need it repeatedly should keep the
    // result.
    return _snapshot ? std::optional(_snapshot->contentHash()) : std::nullopt;
}

FinanceEstimateResourcePayload FinanceEstimateResourcePayload::fromPayload(const JsonObject& payload,
                                                                           std::int64_t schemaVersion)
{
    static const QStringList baseKeys{QStringLiteral("estimate_id"), QStringLiteral("event_kind"),
                                      QStringLiteral("resource_id"), QStringLiteral("snapshot"),
                                      QStringLiteral("snapshot_hash")};
    static const QStringList acknowledgedKeys =
        baseKeys + QStringList{QStringLiteral("acknowledgement"), QStringLiteral("acknowledgement_withdrawal")};
    // The version range is tested only further down, so a wrong key set is reported before an
    // unsupported version.
    if (!FinanceValue::hasExactKeys(payload, schemaVersion >= 3 ? acknowledgedKeys : baseKeys))
        refuse("finance_estimate_payload_fields_invalid");
    const std::optional<QString> estimateId = FinanceValue::text(payload, baseKeys[0]);
    const std::optional<QString> eventKind = FinanceValue::text(payload, baseKeys[1]);
    const std::optional<QString> resourceId = FinanceValue::text(payload, baseKeys[2]);
    if (!estimateId || !eventKind || !resourceId)
        refuse("finance_estimate_payload_invalid");

    FinanceEstimateResourcePayload p;
    // The nested readers throw their own codes, which therefore come ahead of the version, id and
    // event kind refusals below.
    if (const JsonObject* snapshot = optionalMap(payload, "snapshot", "finance_estimate_snapshot_shape_invalid"))
        p._snapshot = EstimateSnapshot::fromJson(*snapshot);
    if (const JsonObject* ack = optionalMap(payload, "acknowledgement", "finance_estimate_acknowledgement_invalid"))
        p._acknowledgement = EstimateAcknowledgement::fromJson(*ack);
    if (const JsonObject* w = optionalMap(payload, "acknowledgement_withdrawal", "finance_estimate_withdrawal_invalid"))
        p._withdrawal = EstimateAcknowledgementWithdrawal::fromJson(*w);
    p._schemaVersion = schemaVersion;
    p._estimateId = *estimateId;
    p._eventKind = *eventKind;
    p._resourceId = *resourceId;

    if (schemaVersion < 1 || schemaVersion > FinanceEstimateResourceTypes::MaxVersion)
        refuse("finance_estimate_payload_version_invalid");
    const bool withdrawn = p._eventKind == u"acknowledgement_withdrawn";
    if (schemaVersion == 3) {
        // Both directions are enforced: "accepted" must carry an acknowledgement, and no other
        // kind may. The same holds for the withdrawal and its kind.
        if (p._acknowledgement.has_value() != (p._eventKind == u"accepted") || p._withdrawal.has_value() != withdrawn)
            refuse("finance_estimate_acknowledgement_shape_invalid");
        if (p._snapshot && p._snapshot->snapshotVersion() != 2)
            refuse("finance_estimate_snapshot_version_mismatch");
    } else if (withdrawn || p._acknowledgement || p._withdrawal) {
        // Versions 1 and 2 know neither map, so the withdrawal kind is refused for them even
        // though it is a known kind.
        refuse("finance_estimate_acknowledgement_version_invalid");
    }
    if (!FinanceValue::isIdentifier(p._estimateId))
        refuse("finance_estimate_id_invalid");
    if (!FinanceValue::isIdentifier(p._resourceId))
        refuse("finance_estimate_resource_id_invalid");
    if (!FinanceEstimateResourceTypes::isKnownEventKind(p._eventKind))
        refuse("finance_estimate_event_kind_invalid");
    // Only these two kinds state prices. They must bring a snapshot, and the other kinds must not.
    const bool priced = p._eventKind == u"created" || p._eventKind == u"revised";
    if (priced && !p._snapshot)
        refuse("finance_estimate_snapshot_missing");
    if (!priced && p._snapshot)
        refuse("finance_estimate_snapshot_unexpected");
    const JsonValue& hash = payload.value(baseKeys[4]);
    const std::optional<QString> expected = p.snapshotHash();
    // With a snapshot, the stored hash must equal the computed lower-case hex exactly, so the same
    // digest in upper case is refused. Without one, the field must be null; an empty string does
    // not do.
    if (expected ? !(hash.isString() && *hash.stringPtr() == *expected) : !hash.isNull())
        refuse("finance_estimate_snapshot_hash_invalid");
    return p;
}
