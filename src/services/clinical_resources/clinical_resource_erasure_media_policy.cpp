/*
 * Decides from a stored row whether erasure may let it go, and which dental image file it names.
 * dentalImage reads the two image schemas it knows itself and hands any other row to
 * mayCarryUnresolvedMedia, which consults the schema list.
 */
#include "services/clinical_resources/clinical_resource_erasure_media_policy.h"

#include "runtime/json_reader.h"
#include "services/clinical_resources/clinical_resource_row.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"

bool ClinicalResourceErasureMediaPolicy::mayCarryUnresolvedMedia(
    const SyncStoredRow& row, const QList<ClinicalResourceSchemaMediaFields>& lifecycleSchemas)
{
    const QString* payload = ClinicalResourceRow::text(row, QStringLiteral("payload_json"));
    // The text must be exactly {} here, whereas dentalImage parses the payload and so also accepts
    // an empty object written with spaces.
    if (!row.value(QStringLiteral("deleted_at")).isNull() && payload && *payload == u"{}")
        return false;
    const QString* module = ClinicalResourceRow::text(row, QStringLiteral("module_id"));
    const QString* schema = ClinicalResourceRow::text(row, QStringLiteral("schema_name"));
    if (!module || !schema)
        return false;
    // The version is not compared: one entry with media fields covers all versions of its schema.
    for (const auto& entry : lifecycleSchemas)
        if (entry.moduleId == *module && entry.schemaName == *schema && !entry.mediaFieldNames.isEmpty())
            return true;
    return false;
}

ClinicalResourceErasureImage ClinicalResourceErasureMediaPolicy::dentalImage(
    const SyncStoredRow& row, const QList<ClinicalResourceSchemaMediaFields>& lifecycleSchemas,
    const QString& patientId, const QSet<QString>& storageKeys)
{
    ClinicalResourceErasureImage out;
    // Records the code and returns a copy of out. Each refusal comes before named is set, so a
    // refused answer carries no path.
    const auto refuse = [&out](const char* code) {
        out.refusal = QString::fromLatin1(code);
        return out;
    };
    const QString module = row.text(QStringLiteral("module_id"));
    const QString schema = row.text(QStringLiteral("schema_name"));
    // A blob reads as null JSON, so as no version at all.
    const qint64 version = row.value(QStringLiteral("schema_version")).json().toInteger();
    const bool imaging = module == QLatin1String("dental.imaging_advanced")
                         && schema == QLatin1String("dental.imaging_instance.v1") && version == 1;
    const bool image =
        module == QLatin1String("dental.core") && schema == QLatin1String("dental.image_metadata.v1") && version == 1;
    // Version 2 of dental.image_metadata.v1 matches neither flag, so it is refused if the schema
    // list gives that schema media fields.
    if (!imaging && !image) {
        if (mayCarryUnresolvedMedia(row, lifecycleSchemas))
            return refuse("patient_resource_media_schema_unavailable");
        return out;
    }
    const SyncStoredValue& payloadText = row.value(QStringLiteral("payload_json"));
    JsonReader::Result parsed;
    if (!payloadText.isBlob() && payloadText.json().isString())
        parsed = JsonReader::read(payloadText.json().toString().toUtf8());
    if (!parsed.ok() || !parsed.value.isObject())
        return refuse("dental_image_erasure_media_invalid");
    const JsonObject& payload = parsed.value.toObject();
    // Comes before the patient check, so an emptied, deleted row is never refused over its patient
    // id.
    if (payload.isEmpty() && !row.value(QStringLiteral("deleted_at")).isNull())
        return out;  // already a tombstone
    // Only the row's id is made canonical here, so the caller must pass patientId in canonical
    // form already.
    if (PatientNumber::canonical(row.value(QStringLiteral("patient_id")).json()) != patientId)
        return refuse("dental_image_erasure_patient_mismatch");
    // Checks that the keys are present, not what they hold.
    if (imaging)
        for (const char* k : {"study_id", "series_id", "instance_id", "media_id", "media_relative_reference", "sha256",
                              "byte_length", "transfer_syntax_uid"})
            if (!payload.contains(QString::fromLatin1(k)))
                return refuse("imaging_erasure_media_invalid");
    // Both payloads name their file under the wire key "media_relative_reference".
    const JsonValue& ref = payload.value(QStringLiteral("media_relative_reference"));
    if (!ref.isString() || ref.toString().isEmpty())
        return refuse(imaging ? "imaging_erasure_media_invalid" : "dental_image_erasure_media_invalid");
    out.named = true;
    out.path = ref.toString();
    out.docType = imaging ? QStringLiteral("imaging_original") : QStringLiteral("dental_image");
    // Failing to prove ownership is no refusal: the caller gets named and path with ownedKey
    // absent. The size test protects at(3), the fourth segment: a/b/c/images/x.png has five
    // segments and images at index 3.
    const std::optional<QString> key = StoragePathManager::storageKeyFromManagedMediaPath(out.path);
    const QStringList segments = out.path.split(u'/');
    if (key && storageKeys.contains(*key)
        && StoragePathManager::isOwnedPatientMediaPathForStorageKey(out.path, *key, patientId) && segments.size() > 3
        && segments.at(3) == (imaging ? QLatin1String("imaging") : QLatin1String("images")))
        out.ownedKey = key;
    return out;
}
