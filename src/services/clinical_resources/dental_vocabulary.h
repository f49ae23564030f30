#pragma once

#include "services/clinical_resources/clinical_vocabulary.h"

#include <QString>
#include <optional>

// Dental vocabularies: teeth (two-digit FDI numbers), surfaces, estimate acknowledgements,
// specialty links and imaging metadata fields.
enum class DentalQuadrant {
    upperRightPermanent, upperLeftPermanent, lowerLeftPermanent, lowerRightPermanent,
    upperRightPrimary, upperLeftPrimary, lowerLeftPrimary, lowerRightPrimary
};
enum class DentalDentition { permanent, primary };
enum class DentalArch { upper, lower };
enum class DentalSide { left, right };
enum class DentalToothClass { incisor, canine, premolar, molar };
enum class DentalSurface { mesial, distal, buccal, lingual, palatal, occlusal, incisal };
enum class EstimateRespondentRole { patient, guardian, representative };
enum class EstimateCaptureMethod { staffRecordedInPerson, staffRecordedTelephone };
enum class PatientExperienceResourceKind { relationship, guardianAuthority, financialGuarantor };
enum class SpecialtyLinkType {
    planItem, procedureEvent, imageInstance, encounterNote, consent, appointment, bill, task, provider, stockMovement,
    recall, labCase
};
enum class DentalProcedureCatalogLoadStatus { stored, futureVersion, legacyVersion, malformed, oversized };
enum class ImagingMetadataField {
    studyId, seriesId, instanceId, sourceStudyUid, sourceSeriesUid, sourceInstanceUid, studyDate, seriesDate,
    modality, view, region, mediaId, sha256, byteLength, width, height, frameCount, transferSyntaxUid, importRunId,
    importedAt, sourceRelativePath, mediaRelativeReference, mediaReferenceRootId, teeth, annotationId,
    calibrationId, annotationKind, points, labelText, measurementUm, pixelSpacingUmX, pixelSpacingUmY,
    calibrationMethod
};

HALVYRA_CLINICAL_VOCABULARY(DentalQuadrant, 8, u"upperRightPermanent", u"upperLeftPermanent", u"lowerLeftPermanent",
                            u"lowerRightPermanent", u"upperRightPrimary", u"upperLeftPrimary", u"lowerLeftPrimary",
                            u"lowerRightPrimary");
HALVYRA_CLINICAL_VOCABULARY(DentalDentition, 2, u"permanent", u"primary");
HALVYRA_CLINICAL_VOCABULARY(DentalArch, 2, u"upper", u"lower");
HALVYRA_CLINICAL_VOCABULARY(DentalSide, 2, u"left", u"right");
HALVYRA_CLINICAL_VOCABULARY(DentalToothClass, 4, u"incisor", u"canine", u"premolar", u"molar");
HALVYRA_CLINICAL_VOCABULARY(DentalSurface, 7, u"mesial", u"distal", u"buccal", u"lingual", u"palatal", u"occlusal",
                            u"incisal");
HALVYRA_CLINICAL_VOCABULARY(EstimateRespondentRole, 3, u"patient", u"guardian", u"representative");
HALVYRA_CLINICAL_VOCABULARY(EstimateCaptureMethod, 2, u"staffRecordedInPerson", u"staffRecordedTelephone");
HALVYRA_CLINICAL_VOCABULARY(PatientExperienceResourceKind, 3, u"relationship", u"guardianAuthority", u"financialGuarantor");
HALVYRA_CLINICAL_VOCABULARY(SpecialtyLinkType, 12, u"planItem", u"procedureEvent", u"imageInstance", u"encounterNote",
                            u"consent", u"appointment", u"bill", u"task", u"provider", u"stockMovement", u"recall",
                            u"labCase");
HALVYRA_CLINICAL_VOCABULARY(DentalProcedureCatalogLoadStatus, 5, u"stored", u"futureVersion", u"legacyVersion",
                            u"malformed", u"oversized");
HALVYRA_CLINICAL_VOCABULARY(ImagingMetadataField, 33, u"studyId", u"seriesId", u"instanceId", u"sourceStudyUid",
                            u"sourceSeriesUid", u"sourceInstanceUid", u"studyDate", u"seriesDate", u"modality", u"view",
                            u"region", u"mediaId", u"sha256", u"byteLength", u"width", u"height", u"frameCount",
                            u"transferSyntaxUid", u"importRunId", u"importedAt", u"sourceRelativePath",
                            u"mediaRelativeReference", u"mediaReferenceRootId", u"teeth", u"annotationId",
                            u"calibrationId", u"annotationKind", u"points", u"labelText", u"measurementUm",
                            u"pixelSpacingUmX", u"pixelSpacingUmY", u"calibrationMethod");

// What the quadrant, dentition, arch, side and class of an FDI tooth number are.
class DentalVocabulary {
public:
    // The quadrant whose digit (1 to 8) equals tooth / 10; nothing for other numbers.
    static std::optional<DentalQuadrant> quadrantOf(int tooth);
    static int quadrantDigit(DentalQuadrant quadrant) { return int(quadrant) + 1; }
    static DentalDentition dentition(DentalQuadrant quadrant);
    static DentalArch arch(DentalQuadrant quadrant);
    static DentalSide side(DentalQuadrant quadrant);
    // From the tooth's last digit: 1-2 incisor, 3 canine, 4-5 premolar when permanent, else molar.
    static std::optional<DentalToothClass> toothClass(int tooth);

    enum class SurfaceToken { surface, unsupportedSurface, invalid };
    // A known surface, a well-formed token ("^[a-z][a-z0-9_]{0,63}$") naming no surface, or neither.
    static SurfaceToken classifySurfaceToken(QStringView token, DentalSurface* surface = nullptr);
    static QString surfaceToken(DentalSurface surface) { return clinicalValueName(surface); }

    // Lower snake case wire tokens ("staff_recorded_in_person", "plan_item", "study_id").
    static QString captureMethodToken(EstimateCaptureMethod method);
    static std::optional<EstimateCaptureMethod> captureMethodFromToken(QStringView token);
    static QString linkTypeToken(SpecialtyLinkType type);
    static QString payloadKey(ImagingMetadataField field);
    // lowerCamelCase to lower snake case ("pixelSpacingUmX" -> "pixel_spacing_um_x").
    static QString snakeCase(QStringView name);
};
