/*
 * Decides whether a decoded clinical record is acceptable as an imaging record, answering with a
 * refusal code, or nullopt when it has no objection. validateDecoded judges unsupported raw
 * documents itself and hands typed records of the module to validateEnvelope, which checks schema,
 * patient scope and deletion state before the metadata. The first failing check supplies the code,
 * so reordering checks changes what callers see.
 */
#include "services/dental/imaging/imaging_resource_admission.h"

#include "runtime/format_error.h"
#include "services/dental/imaging/imaging_id_rules.h"
#include "services/dental/imaging/imaging_metadata_codec.h"

#include <initializer_list>

namespace {

using F = ImagingMetadataField;

const QString kStudy = QStringLiteral("dental.imaging_study.v1");
const QString kInstance = QStringLiteral("dental.imaging_instance.v1");
const QString kAnnotation = QStringLiteral("dental.imaging_annotation.v1");
const QString kCalibration = QStringLiteral("dental.imaging_calibration.v1");

bool hasAll(const ImagingMetadataResult& m, std::initializer_list<F> fields)
{
    for (const F f : fields)
        if (!m.contains(f))
            return false;
    return true;
}

// Returns the optional, not a plain QString, so that it can pair with std::nullopt in the
// conditional expression for tombstones.
std::optional<QString> code(const char* text) { return QString::fromLatin1(text); }

} // namespace

std::optional<QString> ImagingResourceAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    if (result.isUnsupported()) {
        const JsonObject& raw = result.document();
        const QString schema = raw.value(QStringLiteral("schema_name")).toString();
        static const QStringList readable{kStudy, kInstance, kAnnotation, kCalibration};
        static const QStringList unread{QStringLiteral("dental.imaging_derivation.v1"), QStringLiteral("dental.neutral_3d.v1")};
        // Names match whole, suffix included: a raw "dental.imaging_study.v2" gets no objection
        // here, even under this module's id.
        if (!readable.contains(schema) && !unread.contains(schema))
            return std::nullopt;
        if (raw.value(QStringLiteral("module_id")) != JsonValue(QLatin1String(kModule)))
            return code("imaging_schema_module_mismatch");
        // The module is settled first, so a raw calibration with schema_version 2 gets this code
        // under kModule and the mismatch code under another module.
        if (unread.contains(schema) || raw.value(QStringLiteral("schema_version")) != JsonValue(1))
            return code("imaging_schema_version_unavailable");
        return std::nullopt;
    }
    if (result.isSupported() && result.envelope().moduleId == QLatin1String(kModule))
        return validateEnvelope(result.envelope());
    return std::nullopt;
}

std::optional<QString> ImagingResourceAdmission::validateEnvelope(const ClinicalResourceEnvelope& e)
{
    const QString& schema = e.schemaName;
    if (schema != kStudy && schema != kInstance && schema != kAnnotation && schema != kCalibration)
        return code("imaging_schema_unavailable");
    // patientId is tested before it is dereferenced, here and for the call below; keep that order.
    if (e.scope.type != ClinicalResourceScopeType::patient || !e.patientId || e.scope.id != *e.patientId)
        return code("imaging_patient_scope_invalid");
    // The id rule reports by throwing; a FormatError becomes a returned code like the other
    // refusals.
    try {
        ImagingIdRules::patientId(*e.patientId);
    } catch (const FormatError&) {
        return code("imaging_patient_scope_invalid");
    }
    // Must come before the payload checks: a tombstone's empty payload would fail the required
    // fields of all four schemas.
    if (e.isTombstone())
        return e.payload.isEmpty() ? std::nullopt : code("imaging_tombstone_payload_invalid");
    const ImagingMetadataResult m = ImagingMetadataCodec::decode(JsonValue(e.payload));
    if (!m.isAccepted())
        return code("imaging_metadata_invalid");
    // An instance without a study id stops here, so it gets this code and not the broader instance
    // one.
    if ((schema == kStudy || schema == kInstance) && !m.contains(F::studyId))
        return code("imaging_study_id_missing");
    if (schema == kStudy && (m.contains(F::seriesId) || m.contains(F::instanceId)))
        return code("imaging_study_child_id_forbidden");
    if (schema == kAnnotation) {
        if (!hasAll(m, {F::annotationId, F::instanceId, F::annotationKind, F::points}))
            return code("imaging_annotation_metadata_missing");
        // An annotation without a measurement needs no calibration id.
        if (m.contains(F::measurementUm) && !m.contains(F::calibrationId))
            return code("imaging_measurement_without_calibration");
    }
    if (schema == kCalibration
        && !hasAll(m, {F::calibrationId, F::instanceId, F::pixelSpacingUmX, F::pixelSpacingUmY, F::calibrationMethod}))
        return code("imaging_calibration_metadata_missing");
    if (schema == kInstance
        && !hasAll(m, {F::studyId, F::seriesId, F::instanceId, F::mediaId, F::mediaRelativeReference, F::sha256,
                       F::byteLength, F::transferSyntaxUid}))
        return code("imaging_instance_metadata_missing");
    return std::nullopt;
}
