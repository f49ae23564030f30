/*
 * Admits two linked record kinds, screening batches and the entry events that belong to them.
 * Checks run from the envelope inwards: schema, clinic scope, tombstone, then the links and
 * payload of the record's kind. A returned code is a refusal and an empty result means no
 * objection. Entry events are decoded before their links are checked, because the payload names
 * the batch they must point to.
 */
#include "services/dental/specialty/screening_batch_admission.h"

#include "services/dental/specialty/screening_batch_codec.h"
#include "services/dental/specialty/screening_entry_event_codec.h"

namespace {

const QString kBatchSchema = QStringLiteral("dental.screening_batch.v1");
const QString kEntrySchema = QStringLiteral("dental.screening_entry_event.v1");

QString screeningCode(const char* code)
{
    return QString::fromLatin1(code);
}

// Exactly one reference id, equal to the given id, which is not the record's own.
bool pointsBackTo(const ClinicalResourceEnvelope& e, const std::optional<QString>& target)
{
    // With id C and target A, the references [A] pass, while an empty list, [A, B] or a target of
    // C fail. The size is tested before first(), which needs a non-empty list.
    return target && e.referenceIds.size() == 1 && e.referenceIds.first() == *target && *target != e.id;
}

} // namespace

std::optional<QString> ScreeningBatchAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    // Unsupported results and foreign schemas get no objection here, whereas validateEnvelope
    // refuses a foreign schema.
    if (!result.isSupported())
        return std::nullopt;
    const QString& schema = result.envelope().schemaName;
    if (schema != kBatchSchema && schema != kEntrySchema)
        return std::nullopt;
    return validateEnvelope(result.envelope());
}

std::optional<QString> ScreeningBatchAdmission::validateEnvelope(const ClinicalResourceEnvelope& e)
{
    const bool batch = e.schemaName == kBatchSchema;
    if ((!batch && e.schemaName != kEntrySchema) || e.moduleId != u"dental.paediatric" || e.schemaVersion != 1)
        return screeningCode("screening_schema_unavailable");
    // Screening records belong to the clinic as a whole: the scope id must equal the tenant
    // namespace, and no patient may be named.
    if (e.scope.type != ClinicalResourceScopeType::clinic || e.scope.id != e.tenantNamespace || e.patientId)
        return screeningCode("screening_batch_clinic_scope_invalid");
    // A tombstone carries neither payload nor links, and it returns before the decoders, which
    // expect a payload.
    if (e.isTombstone()) {
        if (!e.payload.isEmpty() || e.parentResourceId || e.rootResourceId || e.correctionOfId || e.supersedesId
            || !e.referenceIds.isEmpty())
            return screeningCode("screening_tombstone_invalid");
        return std::nullopt;
    }
    if (batch) {
        if (e.eventKind != u"recorded")
            return screeningCode("screening_batch_graph_invalid");
        // A batch starts its own graph, so its root is either absent or the batch itself.
        if ((e.rootResourceId && *e.rootResourceId != e.id) || e.parentResourceId || e.correctionOfId || e.supersedesId
            || !e.referenceIds.isEmpty())
            return screeningCode("screening_batch_graph_invalid");
        return ScreeningBatchCodec::decode(JsonValue(e.payload)).code;
    }
    const ScreeningEntryEventPayloadResult entry = ScreeningEntryEventCodec::decode(JsonValue(e.payload));
    if (!entry.accepted())
        return entry.code;
    // Parent and root both name the batch; a correction also hangs from the batch and not from the
    // entry it corrects.
    if (e.parentResourceId != entry.payload->batchId || e.rootResourceId != entry.payload->batchId)
        return screeningCode("screening_entry_graph_invalid");
    const bool reasoned = entry.payload->auditedReason.has_value();
    // An audited reason is optional for a first record but required for the two kinds below.
    if (e.eventKind == u"recorded") {
        if (e.correctionOfId || e.supersedesId || !e.referenceIds.isEmpty())
            return screeningCode("screening_entry_graph_invalid");
    } else if (e.eventKind == u"corrected") {
        // A correction names its target in correctionOfId, and entered_in_error names it in
        // supersedesId; each refuses the other's field.
        if (e.supersedesId || !pointsBackTo(e, e.correctionOfId) || !reasoned)
            return screeningCode("screening_entry_correction_causality_invalid");
    } else if (e.eventKind == u"entered_in_error") {
        if (e.correctionOfId || !pointsBackTo(e, e.supersedesId) || !reasoned)
            return screeningCode("screening_entry_eie_causality_invalid");
    } else {
        return screeningCode("screening_entry_event_kind_invalid");
    }
    return std::nullopt;
}
