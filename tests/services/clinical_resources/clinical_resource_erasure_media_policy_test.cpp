/*
 * Runs the erasure media policy over hand-built sync rows and checks the file path, document type
 * and owning key it derives from each payload. One lambda builds a row and another calls the
 * policy with a fixed patient and key set, so cases differ only in module, schema and payload. The
 * accepted rows come first, and the refusals then change one detail of the same payloads.
 */
#include "services/clinical_resources/clinical_resource_erasure_media_policy.h"
#include "services/sync/sync_stored_row.h"

#include <gtest/gtest.h>

// The file a barred patient's image or imaging instance names is read from the payload as peers
// send it: under the wire keys ("media_relative_reference", "study_id", ...).
TEST(ClinicalResourceErasureMediaPolicy, ImagesAndImagingInstancesNameTheirFileByWireKeys)
{
    const auto row = [](const char* module, const char* schema, const QString& payload) {
        SyncStoredRow r;
        r.insert(QStringLiteral("module_id"), QString::fromLatin1(module));
        r.insert(QStringLiteral("schema_name"), QString::fromLatin1(schema));
        r.insert(QStringLiteral("schema_version"), JsonValue(1));
        r.insert(QStringLiteral("patient_id"), QStringLiteral("P1"));
        r.insert(QStringLiteral("payload_json"), payload);
        return r;
    };
    // The first segment, CLINIC01, is the sole member of the key set below and comes back as
    // ownedKey; the second segment is the patient the row belongs to.
    const QString imagingPath = QStringLiteral("CLINIC01/P1/2024-05-01/imaging/x.dcm");
    const QString instance = QStringLiteral(
        R"({"byte_length":1,"instance_id":"i","media_id":"m","media_relative_reference":"%1","series_id":"s","sha256":"h","study_id":"t","transfer_syntax_uid":"u"})")
                                 .arg(imagingPath);
    const QSet<QString> keys{QStringLiteral("CLINIC01")};
    const auto check = [&](const SyncStoredRow& r) { return ClinicalResourceErasureMediaPolicy::dentalImage(r, {}, QStringLiteral("P1"), keys); };

    const ClinicalResourceErasureImage imaging = check(row("dental.imaging_advanced", "dental.imaging_instance.v1", instance));
    EXPECT_EQ(imaging.refusal, QString());
    EXPECT_TRUE(imaging.named);
    EXPECT_EQ(imaging.path, imagingPath);
    EXPECT_EQ(imaging.docType, QStringLiteral("imaging_original"));
    EXPECT_EQ(imaging.ownedKey, QStringLiteral("CLINIC01"));

    const ClinicalResourceErasureImage image = check(
        row("dental.core", "dental.image_metadata.v1", R"({"media_relative_reference":"CLINIC01/P1/2024-05-01/images/x.jpg"})"));
    EXPECT_EQ(image.refusal, QString());
    EXPECT_EQ(image.docType, QStringLiteral("dental_image"));
    EXPECT_EQ(image.ownedKey, QStringLiteral("CLINIC01"));

    // An instance without one of the eight fields, or naming its file under another key, is refused.
    QString noSeries = instance;
    // The removed text takes its trailing comma along, so the payload stays valid JSON and the
    // refusal comes from the absent field, not from a parse error.
    noSeries.remove(QStringLiteral(R"("series_id":"s",)"));
    EXPECT_EQ(check(row("dental.imaging_advanced", "dental.imaging_instance.v1", noSeries)).refusal,
              QStringLiteral("imaging_erasure_media_invalid"));
    // Path, module and schema equal those of the accepted image; only the spelling of the key
    // differs. The schema also decides which refusal code is given.
    EXPECT_EQ(check(row("dental.core", "dental.image_metadata.v1", R"({"mediaRelativeReference":"CLINIC01/P1/2024-05-01/images/x.jpg"})")).refusal,
              QStringLiteral("dental_image_erasure_media_invalid"));
}
