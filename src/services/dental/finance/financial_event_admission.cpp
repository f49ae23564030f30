/*
 * Decides whether a decoded ledger entry may be admitted, by returning a rejection code or none.
 * validateDecoded picks the path: a typed envelope goes to validateEnvelope, a record that could
 * not be typed goes to validateRaw as plain JSON. The typed path reads the payload through
 * FinancialEventPayload and then compares it with the envelope. The checks run in a fixed order
 * and the first failure gives the code.
 */
#include "services/dental/finance/financial_event_admission.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "services/dental/finance/finance_value.h"
#include "services/dental/finance/financial_event_payload.h"
#include "services/dental/finance/financial_event_resource_types.h"

namespace {

using Types = FinancialEventResourceTypes;

std::optional<QString> code(const char* text)
{
    return QString::fromLatin1(text);
}

bool present(const std::optional<QString>& id)
{
    return id && !id->isEmpty();
}

bool agrees(const ClinicalResourceEnvelope& e, const FinancialEventPayload::Fields& p)
{
    // The envelope has one supersedes field for both links, so the reversal target is taken first
    // and the correction target otherwise. With neither set, the envelope must name no superseded
    // record either.
    const std::optional<QString>& superseded = p.reversalOfId ? p.reversalOfId : p.correctionOfId;
    return p.financialEventId == e.id && p.eventKind == e.eventKind && e.rootResourceId == p.ledgerId
           && p.priorEventId == e.parentResourceId && p.correctionOfId == e.correctionOfId
           && superseded == e.supersedesId && p.sourceReferences == e.referenceIds;
}

} // namespace

std::optional<QString> FinancialEventAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    if (result.isMalformed())
        return code("financial_event_envelope_invalid");
    if (result.isUnsupported())
        return validateRaw(result.document());
    return validateEnvelope(result.envelope());
}

std::optional<QString> FinancialEventAdmission::validateRaw(const JsonObject& row)
{
    // A missing or non-text schema name also differs from SchemaName. The row then belongs to
    // another schema, and none here means "not judged", not "checked".
    if (FinanceValue::text(row, QStringLiteral("schema_name")) != Types::SchemaName)
        return std::nullopt;
    if (FinanceValue::text(row, QStringLiteral("module_id")) != Types::ModuleId)
        return code("financial_event_schema_module_mismatch");
    const JsonValue* version = row.find(QStringLiteral("schema_version"));
    if (!version || !version->isInteger() || version->toInteger() < 2)
        return code("financial_event_requires_supported_envelope");
    return std::nullopt;
}

std::optional<QString> FinancialEventAdmission::validateEnvelope(const ClinicalResourceEnvelope& e)
{
    if (e.schemaName != Types::SchemaName)
        return std::nullopt;
    if (e.moduleId != Types::ModuleId)
        return code("financial_event_schema_module_mismatch");
    // Stands before the tombstone and payload checks, so those rules bind version 1 only.
    if (e.schemaVersion != 1)
        return std::nullopt;
    if (e.isTombstone())
        return code("financial_event_deleted_row_invalid");
    if (!Types::isKnownEventKind(e.eventKind))
        return code("financial_event_kind_invalid");
    // present comes first because the last comparison dereferences patientId.
    if (!present(e.patientId) || e.scope.type != ClinicalResourceScopeType::patient || e.scope.id != *e.patientId)
        return code("financial_event_patient_scope_mismatch");
    if (!present(e.rootResourceId))
        return code("financial_event_ledger_identity_invalid");
    // The payload constructor does the checking, so a payload that exists has passed its own rules
    // and only the agreement with the envelope is left to test.
    try {
        const FinancialEventPayload payload = FinancialEventPayload::fromPayload(e.payload);
        if (!agrees(e, payload.fields()))
            return code("financial_event_envelope_payload_mismatch");
    } catch (const FormatError& error) {
        // An empty message would be a rejection without a code, so it is replaced by the general
        // one.
        return error.message().isEmpty() ? code("financial_event_payload_invalid") : std::optional(error.message());
    } catch (const ArgumentError&) {
        return code("financial_event_payload_invalid");
    }
    return std::nullopt;
}
