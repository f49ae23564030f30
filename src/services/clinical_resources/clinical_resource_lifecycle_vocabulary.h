/*
 * Declares the closed value sets of the clinical resource lifecycle and media, and gives each
 * value its text name. Each enum has a vocabulary line further down that states its size and lists
 * its names in enumerator order. Enumerators and names are tied by position alone, so the two
 * lists have to be edited together. The capability names also go into handler keys and coverage
 * issues, where a changed name means a changed key.
 */
#pragma once

#include "services/clinical_resources/clinical_vocabulary.h"

// Lifecycle framework and media vocabularies of clinical resources. The foundation tables of the
// canonical types also use the shared-setting and protocol values (export, classification) and
// the resource projection rebuild; they come after the values every reader knows.
enum class ClinicalResourceLifecycleCapability {
    // The name of the capability is the first part of a handler key: writer gives "writer|<handler
    // id>". Requirements and bound references both take it from here, so they stay in step when a
    // name changes.
    reader, scope, validator, writer, exportCapability, backupRestore, retention, erasure, media, bounds, projection
};
enum class ClinicalResourceWriterRequirement { readerOnly, required };
// The only phase there is. The registry's requireComplete goes with it by reporting an issue as
// soon as it is given any support.
enum class ClinicalResourceLifecyclePhase { readerOnlyBootstrap };
enum class ClinicalExportStrategy {
    patientStructured, clinicStructured, documentWithMedia, canonicalResourceJsonl, safeSharedSettingAllowlist,
    protocolManifest
};
// With a single value there is nothing to choose: the registry constructor writes it into each
// canonical row, whatever the table held.
enum class ClinicalBackupStrategy { encryptedDatabase };
enum class ClinicalRetentionStrategy { patientPolicy, financialPolicy, clinicPreserveReview, protocolCompaction };
// protocolCompaction is also a retention strategy. A name is unique only within its own
// vocabulary, so stored text has to be read back with the right type.
enum class ClinicalErasureStrategy {
    patientIdentity, patientForeignKey, patientAndMediaReferences, exactClinicalResourcePatientId,
    preserveClinicMetadata, protocolCompaction
};
enum class ClinicalProjectionStrategy { none, rebuildSearch, rebuildResourceProjections };
enum class ClinicalCanonicalRetentionDisposition { preserveForReview, rejectUntilPolicyOwner };
// Shares rejectUntilPolicyOwner with the retention disposition above, yet the types do not convert
// into each other; retention and erasure are decided separately.
enum class ClinicalCanonicalErasureDisposition { preserveClinicMetadata, rejectUntilPolicyOwner };
enum class CanonicalDataClassification { canonicalClinical, canonicalOperational, canonicalMetadata, protocolControl };
enum class MigrationDataTypeKind { canonical, clinicalResource };
enum class MigrationCoverageStatus { complete, blocked };
enum class DentalModuleState { enabled, readOnly, disabled };
enum class ClinicalResourceExportScope { clinic, patient };
enum class ClinicalMediaOwnership { patient, document, clinicalResource, providerSignature };
enum class ClinicalMediaMetadataState { exact, absent, conflict };
// exact also occurs in ClinicalMediaMetadataState, but with other alternatives: absent and
// conflict there, invalid and unavailable here.
enum class ClinicalMediaFilingIntentExportByteState { exact, invalid, unavailable };
enum class DentalPlainMediaKind { dentalImage, dicomOriginal, planPdf };

// "export" is a C++ keyword: the value is exportCapability in code and "export" by name.
HALVYRA_CLINICAL_VOCABULARY(ClinicalResourceLifecycleCapability, 11, u"reader", u"scope", u"validator", u"writer",
                            u"export", u"backupRestore", u"retention", u"erasure", u"media", u"bounds", u"projection");
// The number counts the enumerators and the names alike, two here. A new enumerator needs a higher
// number and its name at the same position.
HALVYRA_CLINICAL_VOCABULARY(ClinicalResourceWriterRequirement, 2, u"readerOnly", u"required");
HALVYRA_CLINICAL_VOCABULARY(ClinicalResourceLifecyclePhase, 1, u"readerOnlyBootstrap");
HALVYRA_CLINICAL_VOCABULARY(ClinicalExportStrategy, 6, u"patientStructured", u"clinicStructured", u"documentWithMedia",
                            u"canonicalResourceJsonl", u"safeSharedSettingAllowlist", u"protocolManifest");
HALVYRA_CLINICAL_VOCABULARY(ClinicalBackupStrategy, 1, u"encryptedDatabase");
HALVYRA_CLINICAL_VOCABULARY(ClinicalRetentionStrategy, 4, u"patientPolicy", u"financialPolicy", u"clinicPreserveReview",
                            u"protocolCompaction");
// Six names over three lines still form one list: patientAndMediaReferences has the value 2 and is
// the third name.
HALVYRA_CLINICAL_VOCABULARY(ClinicalErasureStrategy, 6, u"patientIdentity", u"patientForeignKey",
                            u"patientAndMediaReferences", u"exactClinicalResourcePatientId", u"preserveClinicMetadata",
                            u"protocolCompaction");
HALVYRA_CLINICAL_VOCABULARY(ClinicalProjectionStrategy, 3, u"none", u"rebuildSearch", u"rebuildResourceProjections");
HALVYRA_CLINICAL_VOCABULARY(ClinicalCanonicalRetentionDisposition, 2, u"preserveForReview", u"rejectUntilPolicyOwner");
HALVYRA_CLINICAL_VOCABULARY(ClinicalCanonicalErasureDisposition, 2, u"preserveClinicMetadata", u"rejectUntilPolicyOwner");
HALVYRA_CLINICAL_VOCABULARY(CanonicalDataClassification, 4, u"canonicalClinical", u"canonicalOperational",
                            u"canonicalMetadata", u"protocolControl");
HALVYRA_CLINICAL_VOCABULARY(MigrationDataTypeKind, 2, u"canonical", u"clinicalResource");
HALVYRA_CLINICAL_VOCABULARY(MigrationCoverageStatus, 2, u"complete", u"blocked");
// Traced by position: readOnly has the value 1, so its name is the second of the three.
HALVYRA_CLINICAL_VOCABULARY(DentalModuleState, 3, u"enabled", u"readOnly", u"disabled");
HALVYRA_CLINICAL_VOCABULARY(ClinicalResourceExportScope, 2, u"clinic", u"patient");
HALVYRA_CLINICAL_VOCABULARY(ClinicalMediaOwnership, 4, u"patient", u"document", u"clinicalResource", u"providerSignature");
HALVYRA_CLINICAL_VOCABULARY(ClinicalMediaMetadataState, 3, u"exact", u"absent", u"conflict");
HALVYRA_CLINICAL_VOCABULARY(ClinicalMediaFilingIntentExportByteState, 3, u"exact", u"invalid", u"unavailable");
HALVYRA_CLINICAL_VOCABULARY(DentalPlainMediaKind, 3, u"dentalImage", u"dicomOriginal", u"planPdf");
