/*
 * Decides whether an operations record may be admitted, with the differences between record kinds
 * supplied by a Family. validateDecoded routes an unsupported row to the raw check and a supported
 * record of the family to the envelope check. An empty result means no objection, otherwise it
 * holds the first rule broken, so the order of the checks decides which code a caller sees.
 * Nothing is kept between calls.
 */
#include "services/dental/operations/dental_operations_admission.h"

#include "runtime/text_utils.h"
#include "services/dental/core/dental_core_canonical_value.h"

namespace {

using Family = DentalOperationsAdmission::Family;

// The two measures part on non-ASCII text: 100 letters "é" are 100 code points but 200 UTF-8
// bytes, so they pass only when identifiersByCodePoints is set.
bool isIdentifier(const Family& family, const QString& text)
{
    if (!TextUtils::isCanonical(text) || DentalCoreCanonicalValue::hasControlCharacter(text))
        return false;
    return family.identifiersByCodePoints ? DentalCoreCanonicalValue::codePointCount(text) <= 128
                                          : TextUtils::utf8Length(text) <= 128;
}

// The only reference is the record named by link, and it differs from the record's own id.
bool linksOnly(const ClinicalResourceEnvelope& e, const std::optional<QString>& link)
{
    return link && *link != e.id && e.referenceIds.size() == 1 && e.referenceIds.first() == *link;
}

} // namespace

const QStringList& DentalOperationsAdmission::eventKinds()
{
    static const QStringList kinds{QStringLiteral("configured"), QStringLiteral("corrected"), QStringLiteral("archived")};
    return kinds;
}

std::optional<QString> DentalOperationsAdmission::validateDecoded(const Family& family,
                                                                  const ClinicalResourceDecodeResult& result)
{
    if (result.isUnsupported())
        return validateRaw(family, result.document());
    if (result.isSupported() && result.envelope().moduleId == family.moduleId
        && result.envelope().schemaName == family.schemaName)
        return validateEnvelope(family, result.envelope());
    // A result that belongs to another family lands here, so empty means "not judged" as well as
    // "accepted".
    return std::nullopt;
}

std::optional<QString> DentalOperationsAdmission::validateRaw(const Family& family, const JsonObject& row)
{
    const JsonValue& schema = row.value(QStringLiteral("schema_name"));
    const JsonValue& module = row.value(QStringLiteral("module_id"));
    // The type is tested before the text, so a row with a missing or non-text schema or module
    // counts as not matching instead of failing.
    const bool familySchema = schema.isString() && schema.toString() == family.schemaName;
    const bool familyModule = module.isString() && module.toString() == family.moduleId;
    if (!familySchema && !familyModule)
        return std::nullopt;
    if (!familyModule)
        return family.prefix + QStringLiteral("module_mismatch");
    // A row of the family's module under a different schema skips these checks and is admitted as
    // opaque.
    if (familySchema) {
        const JsonValue& version = row.value(QStringLiteral("schema_version"));
        if (!version.isInteger() || version.toInteger() != 1)
            return family.prefix + QStringLiteral("schema_unavailable");
        const JsonValue& kind = row.value(QStringLiteral("event_kind"));
        if (!kind.isString() || !eventKinds().contains(kind.toString()))
            return family.prefix + QStringLiteral("event_kind_invalid");
    }
    return std::nullopt;
}

std::optional<QString> DentalOperationsAdmission::validateEnvelope(const Family& family, const ClinicalResourceEnvelope& e)
{
    const auto code = [&family](const char* rule) { return std::optional(family.prefix + QLatin1String(rule)); };
    // Links are gathered with the record's own ids so that one loop holds them all to the same
    // identifier rule, before any later check compares them.
    QStringList identifiers{e.id, e.tenantNamespace, e.scope.id, e.actorUserId, e.actorDeviceId};
    identifiers << e.referenceIds;
    if (e.correctionOfId)
        identifiers << *e.correctionOfId;
    if (e.supersedesId)
        identifiers << *e.supersedesId;
    for (const QString& id : identifiers)
        if (!isIdentifier(family, id))
            return code("envelope_invalid");
    // created_at, recorded_at and deleted_at are UTC instants by the envelope's own type.
    if (e.moduleId != family.moduleId || e.schemaName != family.schemaName || e.schemaVersion != 1)
        return code("schema_unavailable");
    if (family.providerScope) {
        if (e.scope.type != ClinicalResourceScopeType::provider)
            return code("provider_scope_invalid");
    } else if (e.scope.type != ClinicalResourceScopeType::clinic || e.scope.id != e.tenantNamespace) {
        // A clinic record's scope must repeat its tenant: tenant "t1" with scope id "t2" is
        // refused even though the scope type is right.
        return code("clinic_scope_invalid");
    }
    if (e.patientId || e.parentResourceId || e.rootResourceId)
        return code("patient_link_forbidden");
    // Past this point the kind is one of the three, which the last branch of the link checks
    // relies on.
    if (!eventKinds().contains(e.eventKind))
        return code("event_kind_invalid");

    const bool archived = e.eventKind == u"archived";
    if (e.isTombstone()) {
        // The tombstone of an archived record. A tombstone as deletion scrubs it, and as a delete
        // event carries it, has lost its links, so that form is taken too: with nothing but the
        // archive link refused, no delete of these records could ever reach another device.
        const bool scrubbed = !e.correctionOfId && !e.supersedesId && e.referenceIds.isEmpty();
        // Without bundleLifecycle, supersedesId "a1" with references ["a1"] passes for an archived
        // record "a2". References ["a1", "b1"] fail, being neither a sole link nor scrubbed. With
        // bundleLifecycle the whole test is skipped, whatever the kind or links.
        if (!family.bundleLifecycle && !(archived && !e.correctionOfId && (linksOnly(e, e.supersedesId) || scrubbed)))
            return code("tombstone_lifecycle_invalid");
        if (!e.payload.isEmpty())
            return code("tombstone_payload_invalid");
        // Tombstones leave here, so the family's payload codec is never handed their empty
        // payload.
        return std::nullopt;
    }
    const Payload payload = family.payload(e);
    // Returned as it stands, with no prefix added, so the family's payload function must supply
    // the complete code.
    if (payload.code)
        return payload.code;
    if (archived && payload.active)
        return code("archive_must_be_inactive");
    // Together with the check above, this makes active the exact opposite of archived for such
    // families. Other families may configure or correct an inactive value.
    if (family.bundleLifecycle && !archived && !payload.active)
        return code("inactive_event_invalid");
    if (e.eventKind == u"configured") {
        if (e.correctionOfId || e.supersedesId || !e.referenceIds.isEmpty())
            return code("initial_links_invalid");
    } else if (e.eventKind == u"corrected") {
        // A correction "a2" of "a1" carries correctionOfId "a1", references ["a1"] and no
        // supersedesId; an archive mirrors this with the two link fields exchanged.
        if (e.supersedesId || !linksOnly(e, e.correctionOfId))
            return code("correction_links_invalid");
    } else if (e.correctionOfId || !linksOnly(e, e.supersedesId)) {
        return code("archive_links_invalid");
    }
    return std::nullopt;
}
