/*
 * Holds two constant dictionaries that say how stored data is handled: one row per entity type,
 * and one row per version of a clinical resource schema. Each accessor builds its list on the
 * first call and then hands out the same list, so no set-up call is needed. The first describes
 * its rows mostly with typed strategies, the second with textual policy ids. They meet at the
 * clinical_resource type: its single row in the first dictionary names no media, and the second
 * gives scope, retention, erasure and media for each schema stored under it. Nothing here applies
 * a policy; the rows are data for other code to read.
 */
#include "services/clinical_resources/clinical_resource_foundation_tables.h"

namespace {

// One literal row of resourceSchemas(), filled by position. Most members are const char*, so two
// strings in the wrong order still compile and end up in the wrong policy; a new member has to be
// added at the same place in the struct and in the rows. The pointers refer to string literals,
// which last as long as the program.
struct ResourceRow {
    const char* moduleId;
    const char* schemaName;
    // Separate from the suffix in the schema name. dental.estimate_snapshot.v1 has three rows with
    // versions 1, 2 and 3 that are otherwise the same, so the name alone does not identify a row;
    // module, name and version together do.
    int schemaVersion;
    const char* scope;
    const char* validatorWriter;
    // Follows the kind of record more than its scope: rows with patient-scope-exact-v1 use
    // patient-clinical-resource-v1, except those of dental.finance, which use financial-policy-v1.
    const char* retention;
    // The rows with patient-scope-exact-v1 all use exact-clinical-resource-patient-id-v1.
    // dental.stock_movement.v1 uses it as well, because its scope may name a patient, while the
    // other inventory rows preserve clinic metadata. The two screening schemas have clinic scope
    // but erasure policies of their own.
    const char* erasure;
    // Payload members that name media files, empty for most schemas. Three rows fill it:
    // dental.image_metadata.v1 and dental.imaging_instance.v1 with media_relative_reference, and
    // dental.provider_profile.v1 with signature_media_reference.
    QStringList media;
    const char* bounds;
    const char* projection;
};

} // namespace

// Returns a reference to a function-local static, so it stays valid after the call and callers
// share one list. C++ runs the initializer once even when several threads make the first call
// together; the others wait until the list is complete.
const QList<ClinicalCanonicalTypeDictionaryEntry>& ClinicalResourceFoundationTables::canonicalTypes()
{
    static const QList<ClinicalCanonicalTypeDictionaryEntry> table = [] {
        using Cl = CanonicalDataClassification;
        using Ex = ClinicalExportStrategy;
        using Re = ClinicalRetentionStrategy;
        using Er = ClinicalErasureStrategy;
        using Pr = ClinicalProjectionStrategy;
        // Builds one entry from positional arguments. The string arguments are plain const char*,
        // so the compiler does not notice when two neighbours such as key and writer are swapped.
        // The parameter called table is the database table name; it hides the static list of the
        // same name, which is still being built at this point.
        const auto entry = [](const char* type, const char* table, Cl cl, const char* key, const char* writer, Ex ex,
                              int order, Re re, Er er, QStringList media, const char* bounds, Pr pr) {
            ClinicalCanonicalTypeDictionaryEntry e;
            e.entityType = QString::fromLatin1(type);
            // A null pointer means the type has no table, as for batch_manifest. Skipping the
            // assignment leaves the field at its default.
            if (table)
                e.tableName = QString::fromLatin1(table);
            e.classification = cl;
            // Null for setting and batch_manifest, which are not tied to a patient. The text is
            // not always one column name: clinical_resource gives scope_type/scope_id/patient_id,
            // three columns joined by slashes, so it cannot be put into a query as it stands. The
            // spelling also varies by table, for example patientId for bills, target_id for
            // message_logs and patient_number for patients.
            if (key)
                e.patientKeyColumn = QString::fromLatin1(key);
            e.writerHandlerId = QString::fromLatin1(writer);
            e.exportStrategy = ex;
            // The rows are not listed in this order: bill, with 30, stands before appointment,
            // with 20. By number the sequence starts with setting 5, patient 10, patient_erasure
            // 15 and appointment 20, and ends with batch_manifest 90. Code that needs the restore
            // order must sort by this field and not rely on the position in the list.
            e.restoreOrder = order;
            e.retentionStrategy = re;
            e.erasureStrategy = er;
            // media is a by-value parameter that is not used again, so its list can be moved into
            // the entry.
            e.mediaReferenceFields = std::move(media);
            e.boundsPolicyId = QString::fromLatin1(bounds);
            e.projectionStrategy = pr;
            return e;
        };
        // The rows keep their written order in the list. Each names a different entity type and
        // has its own restore order, so sorting by that number leaves no ties; a new row should
        // keep both distinct. For patient and document the media fields name profile_photo and
        // file_path. The clinical_resource row leaves them empty because the fields depend on the
        // schema, which resourceSchemas() describes.
        return QList<ClinicalCanonicalTypeDictionaryEntry>{
            entry("patient", "patients", Cl::canonicalClinical, "patient_number", "patient-write-repository",
                  Ex::patientStructured, 10, Re::patientPolicy, Er::patientIdentity, {QStringLiteral("profile_photo")},
                  "patient-v1", Pr::rebuildSearch),
            entry("bill", "bills", Cl::canonicalOperational, "patientId", "bill-mutation", Ex::clinicStructured, 30,
                  Re::financialPolicy, Er::patientForeignKey, {}, "bill-v1", Pr::rebuildSearch),
            entry("appointment", "appointments", Cl::canonicalClinical, "patient_id", "appointment-mutation",
                  Ex::patientStructured, 20, Re::patientPolicy, Er::patientForeignKey, {}, "appointment-v1",
                  Pr::rebuildSearch),
            entry("document", "local_documents", Cl::canonicalClinical, "patient_id", "document-mutation",
                  Ex::documentWithMedia, 40, Re::patientPolicy, Er::patientAndMediaReferences,
                  {QStringLiteral("file_path")}, "document-v1", Pr::rebuildSearch),
            entry("rating", "star_ratings", Cl::canonicalOperational, "patient_id", "rating-mutation",
                  Ex::patientStructured, 50, Re::patientPolicy, Er::patientForeignKey, {}, "rating-v1", Pr::none),
            entry("message_log", "message_logs", Cl::canonicalOperational, "target_id", "message-log-mutation",
                  Ex::clinicStructured, 60, Re::patientPolicy, Er::patientForeignKey, {}, "message-log-v1",
                  Pr::rebuildSearch),
            entry("clinical_resource", "clinical_resources", Cl::canonicalClinical, "scope_type/scope_id/patient_id",
                  "clinical-resource-codec-store", Ex::canonicalResourceJsonl, 70, Re::patientPolicy,
                  Er::exactClinicalResourcePatientId, {}, "clinical-resource-v1", Pr::rebuildResourceProjections),
            entry("patient_erasure", "patient_erasure_barriers", Cl::protocolControl, "patient_id",
                  "patient-erasure-barrier", Ex::protocolManifest, 15, Re::clinicPreserveReview,
                  Er::preserveClinicMetadata, {}, "patient-erasure-barrier-v1", Pr::none),
            entry("setting", "device_settings", Cl::canonicalMetadata, nullptr, "shared-setting-allowlist",
                  Ex::safeSharedSettingAllowlist, 5, Re::clinicPreserveReview, Er::preserveClinicMetadata, {},
                  "shared-setting-v1", Pr::none),
            entry("batch_manifest", nullptr, Cl::protocolControl, nullptr, "sync-batch-manifest", Ex::protocolManifest,
                  90, Re::protocolCompaction, Er::protocolCompaction, {}, "batch-manifest-v1", Pr::none),
        };
    }();
    return table;
}

// Shares one constant list in the same way as canonicalTypes(). Several rows can belong to one
// module, and a schema can have several versions, so a lookup has to compare module, schema name
// and version to find exactly one row.
const QList<ClinicalResourceSchemaDictionaryEntry>& ClinicalResourceFoundationTables::resourceSchemas()
{
    static const QList<ClinicalResourceSchemaDictionaryEntry> table = [] {
        // A temporary array that lets the rows be written as bare literals. It is gone once the
        // initializer returns, which is fine because the loop below copies each text into a
        // QString of the entry. A new schema or version needs a row here and no change to the
        // loop.
        const ResourceRow rows[] = {
        {"dental.core", "dental.finding_event.v1", 1, "patient-scope-exact-v1", "dental-core-writer-gated-v1", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "dental-core-v1", "dental-chart-v1"},
        {"dental.core", "dental.plan_event.v1", 1, "patient-scope-exact-v1", "dental-core-writer-gated-v1", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "dental-core-v1", "dental-plan-v1"},
        {"dental.core", "dental.procedure_event.v1", 1, "patient-scope-exact-v1", "dental-core-writer-gated-v1", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "dental-core-v1", "dental-plan-v1"},
        {"dental.core", "dental.plan_snapshot.v1", 1, "patient-scope-exact-v1", "dental-core-writer-gated-v1", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "dental-core-v1", "dental-plan-v1"},
        {"dental.core", "dental.image_metadata.v1", 1, "patient-scope-exact-v1", "dental-core-writer-gated-v1", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {QStringLiteral("media_relative_reference")}, "dental-core-image-v1", "dental-image-gallery-v1"},
        {"dental.inventory", "dental.inventory_item.v1", 1, "stock-item-scope-exact-v1", "inventory-item-reader-only-writer-gated", "clinic-operational-resource-v1", "preserve-clinic-operational-metadata-v1", {}, "inventory-v1", "inventory-ledger-deterministic-v1"},
        {"dental.inventory", "dental.inventory_location.v1", 1, "stock-location-scope-exact-v1", "inventory-location-reader-only-writer-gated", "clinic-operational-resource-v1", "preserve-clinic-operational-metadata-v1", {}, "inventory-v1", "inventory-ledger-deterministic-v1"},
        {"dental.inventory", "dental.supplier.v1", 1, "clinic-scope-exact-v1", "inventory-supplier-reader-only-writer-gated", "clinic-operational-resource-v1", "preserve-clinic-operational-metadata-v1", {}, "inventory-v1", "inventory-ledger-deterministic-v1"},
        {"dental.inventory", "dental.stock_movement.v1", 1, "stock-item-optional-patient-scope-v1", "inventory-movement-reader-only-writer-gated", "clinic-ledger-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "inventory-v1", "inventory-ledger-deterministic-v1"},
        {"dental.imaging_advanced", "dental.imaging_study.v1", 1, "patient-scope-exact-v1", "imaging-metadata-reader-only-writer-gated", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "imaging-metadata-reader-v1", "imaging-metadata-reader-only-v1"},
        {"dental.imaging_advanced", "dental.imaging_instance.v1", 1, "patient-scope-exact-v1", "imaging-metadata-reader-only-writer-gated", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {QStringLiteral("media_relative_reference")}, "imaging-metadata-reader-v1", "imaging-metadata-reader-only-v1"},
        {"dental.imaging_advanced", "dental.imaging_annotation.v1", 1, "patient-scope-exact-v1", "imaging-metadata-reader-only-writer-gated", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "imaging-metadata-reader-v1", "imaging-metadata-reader-only-v1"},
        {"dental.imaging_advanced", "dental.imaging_calibration.v1", 1, "patient-scope-exact-v1", "imaging-metadata-reader-only-writer-gated", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "imaging-metadata-reader-v1", "imaging-metadata-reader-only-v1"},
        {"dental.periodontal", "dental.periodontal_exam.v1", 1, "patient-scope-exact-v1", "periodontal-exam-reader-only-writer-gated", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "periodontal-exam-reader-v1", "periodontal-exam-deterministic-v1"},
        {"dental.periodontal", "dental.prevention_event.v1", 1, "patient-scope-exact-v1", "periodontal-prevention-reader-only-writer-gated", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "periodontal-prevention-reader-v1", "periodontal-prevention-deterministic-v1"},
        {"dental.periodontal", "dental.risk_assessment.v1", 1, "patient-scope-exact-v1", "periodontal-risk-reader-only-writer-gated", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "periodontal-risk-reader-v1", "periodontal-risk-deterministic-v1"},
        {"dental.lab", "dental.lab_case_event.v1", 1, "patient-scope-exact-v1", "lab-case-transition-law-v1", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "lab-case-event-v1", "lab-case-projection-v1"},
        {"dental.implant", "dental.implant_event.v1", 1, "patient-scope-exact-v1", "implant-event-law-v1", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "implant-event-v1", "implant-projection-v1"},
        {"dental.endodontic", "dental.endodontic_event.v1", 1, "patient-scope-exact-v1", "endodontic-visit-law-v1", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "endodontic-event-v1", "endodontic-projection-v1"},
        {"dental.prosthodontic", "dental.prosthodontic_event.v1", 1, "patient-scope-exact-v1", "prosthodontic-stage-law-v1", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "prosthodontic-event-v1", "prosthodontic-projection-v1"},
        {"dental.paediatric", "dental.paediatric_event.v1", 1, "patient-scope-exact-v1", "paediatric-visit-law-v1", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "paediatric-event-v1", "paediatric-projection-v1"},
        {"dental.paediatric", "dental.screening_batch.v1", 1, "clinic-scope-exact-v1", "screening-batch-law-v1", "clinic-operational-resource-v1", "screening-scrub-on-settle-v1", {}, "screening-batch-v1", "screening-batch-projection-v1"},
        {"dental.paediatric", "dental.screening_entry_event.v1", 1, "clinic-scope-exact-v1", "screening-batch-law-v1", "clinic-operational-resource-v1", "screening-preserve-clinic-events-v1", {}, "screening-entry-event-v1", "screening-batch-projection-v1"},
        {"dental.surgery_pathology", "dental.surgical_event.v1", 1, "patient-scope-exact-v1", "surgical-event-law-v1", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "surgical-event-v1", "surgical-projection-v1"},
        {"dental.surgery_pathology", "dental.pathology_case_event.v1", 1, "patient-scope-exact-v1", "pathology-case-law-v1", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "pathology-case-event-v1", "pathology-projection-v1"},
        {"dental.orthodontic", "dental.orthodontic_event.v1", 1, "patient-scope-exact-v1", "orthodontic-event-law-v1", "patient-clinical-resource-v1", "exact-clinical-resource-patient-id-v1", {}, "orthodontic-event-v1", "orthodontic-projection-v1"},
        {"dental.operations", "dental.role_bundle.v1", 1, "clinic-scope-exact-v1", "role-bundle-law-v1", "clinic-operational-resource-v1", "preserve-clinic-operational-metadata-v1", {}, "dental-role-bundle-v1", "dental-role-bundle-projection-v1"},
        {"dental.providers", "dental.provider_profile.v1", 1, "clinic-scope-exact-v1", "provider-profile-law-v1", "clinic-operational-resource-v1", "preserve-clinic-operational-metadata-v1", {QStringLiteral("signature_media_reference")}, "dental-provider-profile-v1", "dental-provider-profile-projection-v1"},
        {"dental.providers", "dental.provider_schedule.v1", 1, "provider-scope-exact-v1", "provider-schedule-law-v1", "clinic-operational-resource-v1", "preserve-clinic-operational-metadata-v1", {}, "dental-provider-schedule-v1", "dental-provider-schedule-projection-v1"},
        {"dental.operatories", "dental.operatory.v1", 1, "clinic-scope-exact-v1", "operatory-law-v1", "clinic-operational-resource-v1", "preserve-clinic-operational-metadata-v1", {}, "dental-operatory-v1", "dental-operatory-projection-v1"},
        {"dental.finance", "dental.estimate_snapshot.v1", 1, "patient-scope-exact-v1", "finance-estimate-writer-v1-reader-only-writer-gated", "financial-policy-v1", "exact-clinical-resource-patient-id-v1", {}, "finance-estimate-v1", "finance-estimate-projection-v1"},
        {"dental.finance", "dental.estimate_snapshot.v1", 2, "patient-scope-exact-v1", "finance-estimate-writer-v1-reader-only-writer-gated", "financial-policy-v1", "exact-clinical-resource-patient-id-v1", {}, "finance-estimate-v1", "finance-estimate-projection-v1"},
        {"dental.finance", "dental.estimate_snapshot.v1", 3, "patient-scope-exact-v1", "finance-estimate-writer-v1-reader-only-writer-gated", "financial-policy-v1", "exact-clinical-resource-patient-id-v1", {}, "finance-estimate-v1", "finance-estimate-projection-v1"},
        {"dental.finance", "dental.financial_event.v1", 1, "patient-scope-exact-v1", "financial-event-reader-only-writer-gated", "financial-policy-v1", "exact-clinical-resource-patient-id-v1", {}, "financial-event-v1", "financial-ledger-projection-v1"},
        {"dental.relationships", "dental.patient_relationship_event.v1", 1, "patient-experience-household-scope-v1", "patient-experience-relationship-law-v1-reader-only-writer-gated", "patient-experience-retention-v1", "patient-experience-patient-tombstone-v1", {}, "patient-experience-relationship-v1", "patient-experience-relationship-projection-v1"},
        {"dental.relationships", "dental.guardian_authority_event.v1", 1, "patient-experience-household-scope-v1", "patient-experience-guardian-law-v1-reader-only-writer-gated", "patient-experience-retention-v1", "patient-experience-patient-tombstone-v1", {}, "patient-experience-guardian-v1", "patient-experience-guardian-projection-v1"},
        {"dental.relationships", "dental.financial_guarantor_event.v1", 1, "patient-experience-financial-scope-v1", "patient-experience-financial-law-v1-reader-only-writer-gated", "patient-experience-retention-v1", "patient-experience-patient-tombstone-v1", {}, "patient-experience-financial-v1", "patient-experience-financial-projection-v1"},
        };
        QList<ClinicalResourceSchemaDictionaryEntry> list;
        // Turns the rows into entries in the order they are written, without sorting or looking
        // for duplicates, so keeping module, name and version unique is up to the rows.
        for (const ResourceRow& r : rows) {
            ClinicalResourceSchemaDictionaryEntry e;
            // fromLatin1 maps each byte to one character, so the ids have to stay plain ASCII; a
            // UTF-8 letter of two bytes would turn into two characters. The module and schema
            // names are also compared exactly in ClinicalResourceErasureMediaPolicy, so renaming
            // dental.core or dental.imaging_advanced here means changing them there too.
            e.moduleId = QString::fromLatin1(r.moduleId);
            e.schemaName = QString::fromLatin1(r.schemaName);
            e.schemaVersion = r.schemaVersion;
            e.scopePolicyId = QString::fromLatin1(r.scope);
            // From here on the policies are free text and not typed values, so the compiler does
            // not catch a misspelt id.
            e.validatorWriterId = QString::fromLatin1(r.validatorWriter);
            e.retentionPolicyId = QString::fromLatin1(r.retention);
            e.erasurePolicyId = QString::fromLatin1(r.erasure);
            // Copied and not moved, since r is a const reference; QStringList shares its data, so
            // the copy is cheap. A name here has consequences in erasure: given a schema entry
            // with media fields, dentalImage refuses a live row unless it is one of the two image
            // schemas in version 1.
            e.mediaReferenceFields = r.media;
            e.boundsPolicyId = QString::fromLatin1(r.bounds);
            // Several schemas can feed one projection: dental.plan_event.v1,
            // dental.procedure_event.v1 and dental.plan_snapshot.v1 all name dental-plan-v1, and
            // the four inventory schemas share inventory-ledger-deterministic-v1. The id is
            // therefore no key for finding a single schema.
            e.projectionPolicyId = QString::fromLatin1(r.projection);
            // e is created anew on each pass, so moving it out leaves nothing behind for the next
            // row.
            list.append(std::move(e));
        }
        return list;
    }();
    return table;
}
