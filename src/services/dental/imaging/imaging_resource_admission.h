#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"

#include <QString>
#include <optional>

// The admission of advanced imaging records (module "dental.imaging_advanced"): studies,
// instances, annotations and calibrations of one patient, each a metadata payload that
// ImagingMetadataCodec accepts with the fields its schema needs. Every admitted live instance
// carries its study, series, instance and media ids, media reference, SHA-256, byte length and
// transfer syntax.
class ImagingResourceAdmission {
public:
    static constexpr char kModule[] = "dental.imaging_advanced";

    ImagingResourceAdmission() = delete;

    // Raw rows of the imaging schema names: "imaging_schema_module_mismatch" under another
    // module, "imaging_schema_version_unavailable" for the two schemas this device does not read
    // or a version other than 1. Typed records of the module: validateEnvelope.
    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateEnvelope(const ClinicalResourceEnvelope& envelope);
};
