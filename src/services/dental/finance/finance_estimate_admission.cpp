/*
 * Decides whether an estimate record may be admitted, answering with a rejection code or none.
 * validateDecoded routes by decode outcome: a malformed result is refused outright, an unsupported
 * one has only its raw header fields checked, and a typed envelope goes through identity, links
 * and payload in turn. No code means either that the rules were met or that the record is outside
 * them, as with another schema. The first failing rule decides, so reordering checks changes the
 * code a caller sees.
 */
#include "services/dental/finance/finance_estimate_admission.h"

#include "runtime/format_error.h"
#include "services/dental/finance/finance_estimate_resource_payload.h"
#include "services/dental/finance/finance_estimate_resource_types.h"
#include "services/dental/finance/finance_value.h"

namespace {

using Types = FinanceEstimateResourceTypes;

// Returns an optional so that it can stand opposite std::nullopt in the conditional expressions of
// linkCode.
std::optional<QString> code(const char* text)
{
    return QString::fromLatin1(text);
}

bool present(const std::optional<QString>& id)
{
    return id && !id->isEmpty();
}

// A revision or tombstone names the one record it replaces in all four link fields.
bool singleTarget(const ClinicalResourceEnvelope& e)
{
    // For a record r2 that revises r1, all three ids are r1 and the references are exactly [r1].
    // The presence test comes first because the later terms dereference the id.
    return present(e.correctionOfId) && *e.correctionOfId != e.id && e.supersedesId == e.correctionOfId
           && e.parentResourceId == e.correctionOfId && e.referenceIds == QStringList{*e.correctionOfId};
}

// The shape of the remaining kinds: a parent other than the record itself, repeated as the sole
// reference, and nothing corrected or superseded.
bool followOn(const ClinicalResourceEnvelope& e)
{
    return present(e.parentResourceId) && *e.parentResourceId != e.id && e.referenceIds == QStringList{*e.parentResourceId}
           && !e.correctionOfId && !e.supersedesId;
}

bool withdrawalLinks(const ClinicalResourceEnvelope& e)
{
    if (e.schemaVersion != 3)
        return false;
    // The link check runs before the payload reader, so the withdrawal map is still raw here and
    // its shape has to be tested by hand.
    const JsonValue* withdrawal = e.payload.find(QStringLiteral("acknowledgement_withdrawal"));
    if (!withdrawal || !withdrawal->isObject())
        return false;
    const std::optional<QString> a = FinanceValue::text(*withdrawal->objectPtr(), QStringLiteral("acknowledgement_resource_id"));
    if (!a || *a == e.id || !present(e.parentResourceId))
        return false;
    // Record r9 withdrawing acknowledgement r5 under parent r2 must list [r2, r5]; the reverse
    // order is refused. The fixed order leaves one valid form for each pair.
    const QString& parent = *e.parentResourceId;
    return parent != *a && parent != e.id && e.correctionOfId == a && e.supersedesId == a && e.referenceIds.size() == 2
           && e.referenceIds.contains(*a) && e.referenceIds.contains(parent) && e.referenceIds[0] < e.referenceIds[1];
}

std::optional<QString> linkCode(const ClinicalResourceEnvelope& e)
{
    const QString& kind = e.eventKind;
    if (kind == u"created")
        return !e.parentResourceId && !e.correctionOfId && !e.supersedesId && e.referenceIds.isEmpty()
                   ? std::nullopt
                   : code("finance_estimate_initial_links_invalid");
    if (kind == u"revised")
        return singleTarget(e) ? std::nullopt : code("finance_estimate_correction_links_invalid");
    if (kind == u"tombstoned")
        return singleTarget(e) ? std::nullopt : code("finance_estimate_tombstone_links_invalid");
    if (kind == u"acknowledgement_withdrawn")
        return withdrawalLinks(e) ? std::nullopt : code("finance_estimate_acknowledgement_withdrawal_links_invalid");
    // Reached by every kind not named above. validateEnvelope has already refused unknown kinds,
    // so a newly known kind gets this rule unless it is given its own branch.
    return followOn(e) ? std::nullopt : code("finance_estimate_lifecycle_links_invalid");
}

} // namespace

std::optional<QString> FinanceEstimateAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    if (result.isMalformed())
        return code("finance_estimate_envelope_invalid");
    if (result.isUnsupported())
        return validateRaw(result.document());
    return validateEnvelope(result.envelope());
}

std::optional<QString> FinanceEstimateAdmission::validateRaw(const JsonObject& row)
{
    if (FinanceValue::text(row, QStringLiteral("schema_name")) != Types::SchemaName)
        return std::nullopt;
    if (FinanceValue::text(row, QStringLiteral("module_id")) != Types::ModuleId)
        return code("finance_estimate_schema_module_mismatch");
    // An unsupported row passes only when its version is above MaxVersion. One that claims a typed
    // version yet could not be typed is refused, not kept.
    const JsonValue* version = row.find(QStringLiteral("schema_version"));
    if (!version || !version->isInteger() || version->toInteger() <= Types::MaxVersion)
        return code("finance_estimate_requires_supported_envelope");
    return std::nullopt;
}

std::optional<QString> FinanceEstimateAdmission::validateEnvelope(const ClinicalResourceEnvelope& e)
{
    if (e.schemaName != Types::SchemaName)
        return std::nullopt;
    if (e.moduleId != Types::ModuleId)
        return code("finance_estimate_schema_module_mismatch");
    if (e.schemaVersion < 1 || e.schemaVersion > Types::MaxVersion)
        return std::nullopt;
    // Applies whatever the event kind is. Removal of an estimate is expressed by the "tombstoned"
    // kind, whose links linkCode checks.
    if (e.isTombstone())
        return code("finance_estimate_deleted_row_invalid");
    if (!Types::isKnownEventKind(e.eventKind))
        return code("finance_estimate_event_kind_invalid");
    if (!present(e.patientId) || e.scope.type != ClinicalResourceScopeType::patient || e.scope.id != *e.patientId)
        return code("finance_estimate_patient_scope_mismatch");
    if (!present(e.rootResourceId))
        return code("finance_estimate_root_identity_invalid");
    // The payload repeats three envelope fields and must agree with them. The root was found
    // present above, so a missing estimate_id cannot match a missing root.
    if (FinanceValue::text(e.payload, QStringLiteral("event_kind")) != e.eventKind
        || FinanceValue::text(e.payload, QStringLiteral("resource_id")) != e.id
        || FinanceValue::text(e.payload, QStringLiteral("estimate_id")) != e.rootResourceId)
        return code("finance_estimate_payload_identity_mismatch");
    if (std::optional<QString> links = linkCode(e))
        return links;
    try {
        const FinanceEstimateResourcePayload payload = FinanceEstimateResourcePayload::fromPayload(e.payload, e.schemaVersion);
        // Envelope version 1 pairs with snapshot version 1, later ones with snapshot version 2. An
        // envelope of version 2 whose snapshot lacks item descriptions is refused here.
        if (payload.snapshot() && (payload.snapshot()->snapshotVersion() == 1) != (e.schemaVersion == 1))
            return code("finance_estimate_snapshot_version_mismatch");
        if (const std::optional<EstimateAcknowledgement>& ack = payload.acknowledgement()) {
            // An acknowledgement must name as its revision the same record that the envelope has
            // as parent.
            if (e.parentResourceId != ack->revisionResourceId())
                return code("finance_estimate_acknowledgement_revision_mismatch");
            ack->validateRecordedAt(e.recordedAt);
        }
    } catch (const FormatError& error) {
        // Codes thrown by the payload, snapshot and acknowledgement readers become the return
        // value; exceptions of other types pass on to the caller.
        return error.message();
    }
    return std::nullopt;
}
