/*
 * Checks imaging metadata at three levels: single field values in the codec, the id rules by the
 * codes they throw, and whole records in the admission. The codec tests hand over bare payloads,
 * and one valid field is enough there; which fields a record must have is settled by the
 * admission, according to its schema. The admission tests wrap payloads in patient envelopes and
 * send each record through the reader chain as well, which has to give the same answer. The
 * constants and the instance payload are shared by these tests, so a change to them reaches
 * several expectations.
 */
#include "runtime/format_error.h"
#include "services/dental/dental_clinical_resource_readers.h"
#include "services/dental/dental_resource_envelopes.h"
#include "services/dental/imaging/imaging_id_rules.h"
#include "services/dental/imaging/imaging_metadata_codec.h"
#include "services/dental/imaging/imaging_resource_admission.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

using namespace dental_envelopes;

namespace {

const QString kPatient = QStringLiteral("P0042");
// Both ids are lower-case version 4 UUIDs: the third group starts with 4 and the fourth with 8 or
// 9. The codec refuses the same id in upper case or with a fourth group starting with "c".
const char* const kUuid = "0b8e1c2a-3d4f-4a5b-8c6d-7e8f9a0b1c2d";
const char* const kUuid2 = "1c9f2d3b-4e50-4b6c-9d7e-8f90ab1c2d3e";
const QString kHash = QString(64, u'a');

bool accepts(const JsonObject& payload) { return ImagingMetadataCodec::decode(JsonValue(payload)).isAccepted(); }

// Eight members, which KeysAndFieldCount counts on to reach 32. The admission refuses an instance
// without its series or study, so tests that need a gap remove the member from a copy.
JsonObject instancePayload()
{
    return JsonObject{{"study_id", kUuid},          {"series_id", kUuid2},
                      {"instance_id", "2d0a3e4c-5f61-4c7d-ae8f-90a1bc2d3e4f"},
                      {"media_id", "3e1b4f5d-6072-4d8e-bf90-a1b2cd3e4f50"},
                      {"media_relative_reference", "P0042/imaging/scan.dcm"},
                      {"sha256", kHash},
                      {"byte_length", 1024},
                      {"transfer_syntax_uid", "1.2.840.10008.1.2.1"}};
}

// The patient stands in the envelope twice, as scope id and as patient_id. A test that changes the
// patient has to change both, as the lower-case row does.
JsonObject imaging(const char* schema, JsonObject payload)
{
    return with(envelope("dental.imaging_advanced", schema, "recorded", "patient", kPatient, "img-res-1", std::move(payload)),
                {{"patient_id", kPatient}});
}

} // namespace

TEST(ImagingMetadataCodec, FieldValuesAcceptedAndRefused)
{
    struct Case {
        const char* key;
        JsonValue value;
        bool accepted;
    };
    // The points run from 0 to 257, which makes 129 full pairs with no negative number, so neither
    // an odd count nor a bad coordinate can explain the refusal; the length does.
    JsonArray points258, texts257;
    for (int i = 0; i < 258; ++i)
        points258.append(i);
    for (int i = 0; i < 257; ++i)
        texts257.append("11");
    // Many rows come in pairs on either side of a limit: 64 and 65 characters for a UID, 4096 and
    // 4097 for a text, 2^53 - 1 and 2^53 for a byte length. A byte length may be 0 but a
    // measurement may not. The width 12.0 is refused although it is whole, because it is a
    // floating-point value. In paths the backslash counts as a separator too, so a parent step
    // written with backslashes is refused like one with slashes.
    const Case cases[] = {
        {"study_id", kUuid, true},
        {"study_id", QString::fromLatin1(kUuid).toUpper(), false},
        {"study_id", "0b8e1c2a-3d4f-4a5b-cc6d-7e8f9a0b1c2d", false},  // fourth group starting with "c"
        {"study_id", 12, false},
        {"source_instance_uid", "1.2.840.10008.1.2", true},
        {"source_instance_uid", "1..2", false},
        {"source_instance_uid", ".1.2", false},
        {"source_instance_uid", "1.2.", false},
        {"source_instance_uid", QString(64, u'1'), true},
        {"source_instance_uid", QString(65, u'1'), false},
        {"study_date", "20240229", true},
        {"study_date", "20230229", false},
        {"study_date", "00000101", false},
        {"study_date", "2024-02-29", false},
        {"imported_at", "2024-05-01T09:30:00.123Z", true},
        {"imported_at", "2024-05-01T09:30:00.123000Z", false},  // zero microseconds need three digits
        {"imported_at", "2024-05-01T09:30:00.123456Z", true},
        {"imported_at", "2024-05-01T09:30:00Z", false},
        {"imported_at", "2024-02-30T09:30:00.123Z", false},
        {"media_relative_reference", "P0042/scan.dcm", true},
        {"media_relative_reference", "P0042\\scan.dcm", true},
        {"media_relative_reference", "/P0042/scan.dcm", false},
        {"media_relative_reference", "\\P0042\\scan.dcm", false},
        {"media_relative_reference", "C:scan.dcm", false},
        {"media_relative_reference", "P0042//scan.dcm", false},
        {"media_relative_reference", "P0042/../scan.dcm", false},
        {"media_relative_reference", "P0042\\..\\scan.dcm", false},
        {"media_relative_reference", "P0042/", false},
        {"points", JsonArray{}, false},
        {"points", JsonArray{1, 2, 3}, false},
        {"points", JsonArray{0, 0, 10, 10}, true},
        {"points", JsonArray{0, -1}, false},
        {"points", points258, false},
        {"teeth", JsonArray{"11", "upper left"}, true},
        {"teeth", JsonArray{11}, false},
        {"teeth", texts257, false},
        {"byte_length", 0, true},
        {"byte_length", -1, false},
        {"byte_length", 9007199254740991LL, true},
        {"byte_length", 9007199254740992LL, false},
        {"measurement_um", 0, false},
        {"measurement_um", 1, true},
        {"width", 12.0, false},
        {"annotation_kind", "ellipse", true},
        {"annotation_kind", "circle", false},
        {"sha256", kHash, true},
        {"sha256", QString(64, u'A'), false},
        {"modality", "CBCT", true},
        {"modality", QStringLiteral("\u00a0CBCT"), false},
        {"modality", QStringLiteral("CB\u200bCT"), false},
        {"modality", "CBCT ", false},
        {"modality", QString(4096, u'x'), true},
        {"modality", QString(4097, u'x'), false},
        {"modality", JsonObject{{"a", "b"}}, false},
        {"modality", nullptr, false},
    };
    // Each value is decoded as the one member of its payload, so no other field can affect the
    // answer. The encoded value in the message tells apart the rows that share a key.
    for (const Case& c : cases)
        EXPECT_EQ(accepts(JsonObject{{c.key, c.value}}), c.accepted) << c.key << " " << SyncCanonicalJson::encode(c.value).toStdString();
}

TEST(ImagingMetadataCodec, KeysAndFieldCount)
{
    // Keys must match exactly: a capital letter, a trailing blank or an unknown name refuses the
    // payload, even with a valid value.
    EXPECT_FALSE(accepts(JsonObject{{"Study_id", kUuid}}));
    EXPECT_FALSE(accepts(JsonObject{{"study_id ", kUuid}}));
    EXPECT_FALSE(accepts(JsonObject{{"patient_name", "X"}}));
    EXPECT_FALSE(ImagingMetadataCodec::decode(JsonValue(JsonArray{})).isAccepted());

    // 32 known fields with valid values are accepted; a 33rd entry is refused before any key is read.
    JsonObject full = instancePayload();
    // These 24 entries and the eight of the instance payload make 32.
    const std::pair<const char*, JsonValue> more[] = {
        {"source_study_uid", "1.2"}, {"source_series_uid", "1.2.3"}, {"source_instance_uid", "1.2.3.4"},
        {"study_date", "20240501"}, {"series_date", "20240501"}, {"modality", "IO"}, {"view", "bitewing"},
        {"region", "molar"}, {"width", 640}, {"height", 480}, {"frame_count", 1}, {"import_run_id", kUuid},
        {"imported_at", "2024-05-01T09:30:00.000Z"}, {"source_relative_path", "in/scan.dcm"},
        {"media_reference_root_id", kUuid2}, {"teeth", JsonArray{"16"}}, {"annotation_id", kUuid},
        {"calibration_id", kUuid2}, {"annotation_kind", "line"}, {"points", JsonArray{0, 0, 1, 1}},
        {"label_text", "caries"}, {"measurement_um", 1200}, {"pixel_spacing_um_x", 50}, {"pixel_spacing_um_y", 50}};
    for (const auto& [k, v] : more)
        full.insert(QString::fromLatin1(k), v);
    // An insert under a key already present would replace its value and leave fewer than 32, so
    // this also proves that no name occurs in both lists.
    ASSERT_EQ(full.size(), 32);
    const ImagingMetadataResult r = ImagingMetadataCodec::decode(JsonValue(full));
    ASSERT_TRUE(r.isAccepted());
    EXPECT_EQ(r.values().size(), 32);
    EXPECT_EQ(r.values().first().first, ImagingMetadataField::studyId);
    EXPECT_EQ(r.value(ImagingMetadataField::byteLength), JsonValue(1024));
    // The key is known and "ruler" is a value the admission test below gets admitted, so the count
    // of 33 is what refuses this payload.
    full.insert(QStringLiteral("calibration_method"), "ruler");
    EXPECT_FALSE(accepts(full));
}

TEST(ImagingIdRules, PatientIdsLocalIdsAndUids)
{
    // Gives the message of the error thrown, or "<accepted>" where nothing is thrown, so both
    // outcomes compare as text.
    const auto patient = [](const char* id) { return thrownMessage<FormatError>([&] { ImagingIdRules::patientId(QString::fromUtf8(id)); }); };
    EXPECT_EQ(patient("P0042"), QStringLiteral("<accepted>"));
    // A blank inside the id is accepted, while a leading one is refused.
    EXPECT_EQ(patient("P00 42"), QStringLiteral("<accepted>"));
    EXPECT_EQ(patient("p0042"), QStringLiteral("imaging_patient_id_invalid"));
    EXPECT_EQ(patient("0042"), QStringLiteral("imaging_patient_id_invalid"));
    EXPECT_EQ(patient(" P0042"), QStringLiteral("imaging_patient_id_invalid"));
    // The field name passed as second argument becomes part of the code: "study_id" gives
    // "imaging_study_id_invalid".
    EXPECT_EQ(thrownMessage<FormatError>([] { ImagingIdRules::localId(QStringLiteral("x"), QStringLiteral("study_id")); }),
              QStringLiteral("imaging_study_id_invalid"));
    EXPECT_EQ(thrownMessage<FormatError>([] { ImagingIdRules::dicomUid(QString(), QStringLiteral("transfer_syntax_uid")); }),
              QStringLiteral("imaging_transfer_syntax_uid_invalid"));
}

TEST(ImagingResourceAdmission, RecordsAdmittedAndRefusedWithTheirCodes)
{
    JsonObject noSeries = instancePayload();
    noSeries.remove(QStringLiteral("series_id"));
    const JsonObject study{{"study_id", kUuid}, {"modality", "CBCT"}};
    const JsonObject annotation{{"annotation_id", kUuid}, {"instance_id", kUuid2}, {"annotation_kind", "measurement"},
                                {"points", JsonArray{0, 0, 5, 5}}};
    // The annotation variants are built up by copying: measured adds a length in micrometres, and
    // calibrated adds the calibration that a length requires. The plain annotation stays as it was
    // and is admitted without either.
    JsonObject measured = annotation;
    measured.insert(QStringLiteral("measurement_um"), 800);
    JsonObject calibrated = measured;
    calibrated.insert(QStringLiteral("calibration_id"), kUuid);
    const JsonObject calibration{{"calibration_id", kUuid}, {"instance_id", kUuid2}, {"pixel_spacing_um_x", 40},
                                 {"pixel_spacing_um_y", 40}, {"calibration_method", "ruler"}};
    // The version is raised on a valid study, so the version alone is what keeps the record from
    // being typed.
    JsonObject rawVersion2 = imaging("dental.imaging_study.v1", study);
    rawVersion2.insert(QStringLiteral("schema_version"), 2);

    struct Case {
        const char* name;
        JsonObject doc;
        const char* expected;
    };
    // A missing study has a code of its own, while a missing series falls under the general code
    // for instances. A bad hash is reported as invalid metadata. The tombstone is admitted with an
    // empty payload, though a live study needs its ids. Among the rows that cannot be typed, an
    // unknown schema of the module passes, but the derivation schema is refused as an unavailable
    // version.
    const Case cases[] = {
        {"instance", imaging("dental.imaging_instance.v1", instancePayload()), "admitted"},
        {"instance without series", imaging("dental.imaging_instance.v1", noSeries), "imaging_instance_metadata_missing"},
        {"instance with a bad hash",
         withPayload(imaging("dental.imaging_instance.v1", instancePayload()), {{"sha256", "abc"}}), "imaging_metadata_invalid"},
        {"instance without study", withPayload(imaging("dental.imaging_instance.v1", instancePayload()), {{"study_id", absent()}}),
         "imaging_study_id_missing"},
        {"study", imaging("dental.imaging_study.v1", study), "admitted"},
        {"study naming a series", withPayload(imaging("dental.imaging_study.v1", study), {{"series_id", kUuid2}}),
         "imaging_study_child_id_forbidden"},
        {"annotation", imaging("dental.imaging_annotation.v1", annotation), "admitted"},
        {"annotation without points", withPayload(imaging("dental.imaging_annotation.v1", annotation), {{"points", absent()}}),
         "imaging_annotation_metadata_missing"},
        {"measurement without calibration", imaging("dental.imaging_annotation.v1", measured),
         "imaging_measurement_without_calibration"},
        {"calibrated measurement", imaging("dental.imaging_annotation.v1", calibrated), "admitted"},
        {"calibration", imaging("dental.imaging_calibration.v1", calibration), "admitted"},
        {"calibration without method",
         withPayload(imaging("dental.imaging_calibration.v1", calibration), {{"calibration_method", absent()}}),
         "imaging_calibration_metadata_missing"},
        {"lower-case patient", with(imaging("dental.imaging_study.v1", study), {{"patient_id", "p0042"}, {"scope_id", "p0042"}}),
         "imaging_patient_scope_invalid"},
        {"clinic scope", with(imaging("dental.imaging_study.v1", study), {{"scope_type", "clinic"}, {"scope_id", kTenant}}),
         "imaging_patient_scope_invalid"},
        {"tombstone", with(imaging("dental.imaging_study.v1", {}), {{"deleted_at", kStamp}}), "admitted"},
        // Rows this device cannot type.
        {"version 2", rawVersion2, "imaging_schema_version_unavailable"},
        {"derivation", imaging("dental.imaging_derivation.v1", study), "imaging_schema_version_unavailable"},
        {"imaging schema under the core module",
         with(imaging("dental.imaging_study.v1", study), {{"module_id", "dental.core"}}), "imaging_schema_module_mismatch"},
        {"another schema of the module", imaging("dental.imaging_worklist.v1", study), "admitted"},
    };
    for (const Case& c : cases) {
        // EXPECT lets the remaining rows run after a failure, and the row's name says which record
        // it was.
        EXPECT_EQ(answer(&ImagingResourceAdmission::validateDecoded, c.doc).toStdString(), c.expected) << c.name;
        // The chain gives the same answer: no earlier check claims imaging records.
        EXPECT_EQ(answer(&DentalClinicalResourceReaders::validateDecoded, c.doc).toStdString(), c.expected) << c.name;
    }
}
