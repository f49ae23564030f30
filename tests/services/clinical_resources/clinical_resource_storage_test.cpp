/*
 * Checks how a clinical resource envelope survives the trip into a stored row and back, and what
 * remains of it after a tenant move, a deletion or an erasure. Test data starts from
 * findingEnvelope(), is turned into columns by rowOf() and is then damaged in chosen columns, so
 * an expected code can be traced to that change. Refusals surface in two ways: decodeRow() returns
 * a result carrying a code, while the rebind and tombstone calls throw a FormatError whose message
 * is the code. The tests share no state and need no database.
 */
#include "clinical_resource_test_support.h"

#include "runtime/format_error.h"
#include "services/clinical_resources/clinical_resource_tombstone.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <functional>

using namespace clinical_resource_test;

namespace {
// Takes the row by value and returns the changed copy, so every case built from the same good row
// differs from it only in the named column.
SyncStoredRow set(SyncStoredRow row, const char* column, SyncStoredValue value)
{
    row.insert(QString::fromLatin1(column), std::move(value));
    return row;
}
// Reads a column as text through its JSON value. Where NULL itself matters, the tests ask isNull()
// on the stored value instead of comparing text.
QString column(const SyncStoredRow& row, const char* name) { return row.value(QString::fromLatin1(name)).json().toString(); }
} // namespace

TEST(ClinicalResourceStorageCodec, RowsGiveSupportedUnsupportedOrMalformed)
{
    const SyncStoredRow row = rowOf(findingEnvelope());
    const ClinicalResourceStorageCodec storage = dentalStorage();
    const ClinicalResourceDecodeResult supported = storage.decodeRow(row);
    ASSERT_TRUE(supported.isSupported()) << supported.code().toStdString();
    EXPECT_EQ(supported.contentHash(), column(row, "content_hash"));

    // The schema name is changed before the row is built, not afterwards, so the stored hash
    // belongs to this very envelope and the unknown schema is what decides the outcome.
    const SyncStoredRow unknownSchema = rowOf(with(findingEnvelope(), QStringLiteral("schema_name"), QStringLiteral("dental.x.v1")));
    EXPECT_TRUE(storage.decodeRow(unknownSchema).isUnsupported());

    // Tooth 16 becomes 17: the payload is still valid canonical JSON, so the columns read well and
    // only the comparison with content_hash can expose the change, giving row_envelope_mismatch.
    QString altered = column(row, "payload_json");
    altered.replace(QStringLiteral("16"), QStringLiteral("17"));
    // Same values, different spelling: a space after each colon breaks the canonical form.
    // decodeRow() refuses that as clinical_resource_storage_invalid even though no value changed.
    QString spaced = column(row, "payload_json");
    spaced.replace(QStringLiteral(":"), QStringLiteral(": "));
    SyncStoredRow badCreated = rowOf(findingEnvelope());
    // Three fraction digits instead of the six that findingEnvelope() uses. The instant is a real
    // one, so the refusal is about the written form.
    badCreated.insert(QStringLiteral("created_at"), QStringLiteral("2024-02-29T10:15:30.123Z"));
    struct Case {
        const char* name;
        SyncStoredRow row;
        const char* code;  // "" for the supported outcome
    };
    // Two kinds of failure are kept apart here: a column with the wrong type or form gives
    // clinical_resource_storage_invalid, while readable columns that disagree with the hash, or
    // have none, give row_envelope_mismatch. The oversized payload is well-formed JSON of 6 +
    // 262140 + 2 = 262148 characters, so its length sets it apart from the merely altered one.
    // NULL extensions and an arbitrary updated_at are both accepted.
    const Case cases[] = {
        {"payload altered", set(row, "payload_json", altered), "row_envelope_mismatch"},
        {"payload spaced", set(row, "payload_json", spaced), "clinical_resource_storage_invalid"},
        {"payload not object", set(row, "payload_json", QStringLiteral("[]")), "clinical_resource_storage_invalid"},
        {"payload oversized", set(row, "payload_json", QStringLiteral("{\"a\":\"") + QString(262140, u'x') + QStringLiteral("\"}")),
         "clinical_resource_storage_invalid"},
        {"payload blob", set(row, "payload_json", SyncStoredValue::blob("{}")), "clinical_resource_storage_invalid"},
        {"refs empty", set(row, "reference_ids_json", QStringLiteral("[]")), "clinical_resource_storage_invalid"},
        {"refs spaced", set(row, "reference_ids_json", QStringLiteral("[ \"a\"]")), "clinical_resource_storage_invalid"},
        {"extension shadows payload", set(row, "extensions_json", QStringLiteral("{\"payload\":{}}")), "clinical_resource_storage_invalid"},
        {"extensions NULL", set(row, "extensions_json", SyncStoredValue()), ""},
        {"version as text", set(row, "schema_version", QStringLiteral("1")), "clinical_resource_storage_invalid"},
        {"missing id", set(row, "id", SyncStoredValue()), "clinical_resource_storage_invalid"},
        {"patient id number", set(row, "patient_id", 5), "clinical_resource_storage_invalid"},
        {"hash missing", set(row, "content_hash", SyncStoredValue()), "row_envelope_mismatch"},
        {"created millis", badCreated, "clinical_resource_timestamp_invalid"},
        {"updated anything", set(row, "updated_at", QStringLiteral("whenever")), ""},
    };
    for (const Case& c : cases) {
        const ClinicalResourceDecodeResult r = storage.decodeRow(c.row);
        // A supported result has an empty code, so one comparison covers both the accepted and the
        // refused rows.
        EXPECT_EQ(r.code().toStdString(), c.code) << c.name;
    }
    // A row without references rebuilds an envelope without the key.
    EXPECT_FALSE(storage.decodeRow(row).document().contains(QStringLiteral("reference_ids")));
    // A codec with a broken configuration refuses every row the same way.
    const ClinicalResourceStorageCodec broken(ClinicalResourceCodec(
        {ClinicalResourceSupport(QStringLiteral("m"), QStringLiteral("s"), {1}, {QStringLiteral("k")}, 0)}));
    // The row is the good one decoded at the top of the test, so the refusal can only come from
    // the codec. The bad support entry is reported when a row is decoded, not when the codec is
    // constructed.
    EXPECT_EQ(broken.decodeRow(row).code(), QStringLiteral("clinical_resource_storage_invalid"));
}

// Moving a row to another tenant rewrites the tenant, the scope id of a clinic-scoped row, and the
// hash computed over them. Payload, extensions, timestamps and id must come through unchanged.
TEST(ClinicalResourceStorageCodec, RebindMovesTenantScopeAndHashOnly)
{
    JsonObject clinicEnvelope = with(without(findingEnvelope(), QStringLiteral("patient_id")), QStringLiteral("scope_type"),
                                     QStringLiteral("clinic"));
    // A clinic-scoped envelope carries no patient_id, and its scope_id must equal its tenant.
    // Leaving P1001 here would make the rebind below fail with
    // clinical_resource_clinic_scope_invalid.
    clinicEnvelope.insert(QStringLiteral("scope_id"), QStringLiteral("tenant-a"));
    const SyncStoredRow clinic = rowOf(clinicEnvelope);
    const ClinicalResourceStorageCodec storage = dentalStorage();
    const SyncStoredRow moved = storage.rebindTenantRow(clinic, QStringLiteral("tenant-b"));
    EXPECT_EQ(column(moved, "tenant_namespace"), QStringLiteral("tenant-b"));
    EXPECT_EQ(column(moved, "scope_id"), QStringLiteral("tenant-b"));
    EXPECT_NE(column(moved, "content_hash"), column(clinic, "content_hash"));
    for (const char* same : {"payload_json", "extensions_json", "created_at", "recorded_at", "id"})
        EXPECT_EQ(column(moved, same), column(clinic, same)) << same;
    // Decoding with a codec bound to tenant-b shows more than a changed hash: the new hash has to
    // agree with the moved columns, or the result would be a mismatch.
    EXPECT_TRUE(ClinicalResourceStorageCodec(dentalCodec(QStringLiteral("tenant-b"))).decodeRow(moved).isSupported());

    const SyncStoredRow patient = rowOf(findingEnvelope());
    const SyncStoredRow movedPatient = storage.rebindTenantRow(patient, QStringLiteral("tenant-b"));
    // For a patient scope the scope id names the patient, not the tenant, so it stays P1001 while
    // the tenant changes.
    EXPECT_EQ(column(movedPatient, "scope_id"), QStringLiteral("P1001"));
    EXPECT_EQ(column(movedPatient, "patient_id"), QStringLiteral("P1001"));

    // Scope id "x" does not match the envelope's current tenant-a. The rebind refuses such an
    // envelope instead of overwriting the scope id with the new tenant and hiding the
    // disagreement.
    EXPECT_EQ(thrownMessage<FormatError>([&] {
                  ClinicalResourceStorageCodec::rebindTenantFields(with(clinicEnvelope, QStringLiteral("scope_id"), QStringLiteral("x")),
                                                                   QStringLiteral("tenant-b"));
              }),
              QStringLiteral("clinical_resource_clinic_scope_invalid"));
    // The source row is checked before it is moved: a payload that is an array, not an object,
    // stops the rebind.
    EXPECT_EQ(thrownMessage<FormatError>([&] { storage.rebindTenantRow(set(patient, "payload_json", QStringLiteral("[]")), QStringLiteral("t")); }),
              QStringLiteral("clinical_resource_storage_invalid"));
    // The target tenant is checked as well; the leading space alone makes it an invalid
    // identifier.
    EXPECT_EQ(thrownMessage<FormatError>([&] { storage.rebindTenantRow(patient, QStringLiteral(" bad")); }),
              QStringLiteral("clinical_resource_identifier_invalid"));
}

// The replay text has a fixed shape: keys are sorted at both levels, absent links and deleted_at
// appear as null, and absent references appear as an empty array. Timestamps of creation and
// recording and the two actor ids are left out. Comparing the whole string pins spelling and
// order, which a comparison of parsed objects would miss.
TEST(ClinicalResourceStorageCodec, ReplayContentHasSixteenKeysWithNulls)
{
    const ClinicalResourceDecodeResult r = dentalCodec().decode(text(findingEnvelope()));
    ASSERT_TRUE(r.isSupported());
    EXPECT_EQ(ClinicalResourceStorageCodec::renderGeneratedCommitReplayContent(r.envelope()),
              QStringLiteral("{\"correction_of_id\":null,\"deleted_at\":null,\"event_kind\":\"added\",\"id\":\"res-1\","
                             "\"module_id\":\"dental.core\",\"parent_resource_id\":null,\"patient_id\":\"P1001\","
                             "\"payload\":{\"surfaces\":[\"mesial\"],\"tooth\":16},\"reference_ids\":[],"
                             "\"root_resource_id\":null,\"schema_name\":\"dental.finding_event.v1\",\"schema_version\":1,"
                             "\"scope_id\":\"P1001\",\"scope_type\":\"patient\",\"supersedes_id\":null,"
                             "\"tenant_namespace\":\"tenant-a\"}"));
}

// Covers both ways to a tombstone: building one from identity fields alone, and scrubbing a stored
// row. Either way the result must carry a fresh hash that decodeRow() accepts.
TEST(ClinicalResourceTombstone, DeleteIdentityAndScrubKeepIdentityAndRehash)
{
    // Copies every field of findingEnvelope() except the payload, which is what a caller knows
    // when the content itself is not at hand.
    JsonObject identity;
    for (const char* key : {"id", "tenant_namespace", "module_id", "schema_name", "schema_version", "scope_type",
                            "scope_id", "patient_id", "event_kind", "created_at", "recorded_at", "actor_user_id",
                            "actor_device_id"})
        identity.insert(QString::fromLatin1(key), findingEnvelope().value(QString::fromLatin1(key)));
    const QString deletedAt = QStringLiteral("2025-01-01T00:00:00.000000Z");
    const SyncStoredRow tomb = ClinicalResourceTombstone::fromDeleteIdentity(identity, deletedAt);
    // Thirteen identity values go in and a full row of 23 columns comes out, so columns without a
    // value are present too.
    EXPECT_EQ(tomb.size(), 23);
    EXPECT_EQ(column(tomb, "payload_json"), QStringLiteral("{}"));
    // No references are stored as NULL, not as "[]"; the storage codec refuses an empty array in
    // this column.
    EXPECT_TRUE(tomb.value(QStringLiteral("reference_ids_json")).isNull());
    EXPECT_EQ(column(tomb, "deleted_at"), deletedAt);
    const ClinicalResourceDecodeResult decoded = dentalStorage().decodeRow(tomb);
    // Decoding verifies the tombstone's hash along with its columns. The assertion stops the test
    // here because envelope() is read next.
    ASSERT_TRUE(decoded.isSupported()) << decoded.code().toStdString();
    EXPECT_TRUE(decoded.envelope().isTombstone());
    EXPECT_EQ(thrownMessage<FormatError>([&] {
                  ClinicalResourceTombstone::fromDeleteIdentity(
                      with(identity, QStringLiteral("created_at"), QStringLiteral("2024-01-01T00:00:00.000Z")), deletedAt);
              }),
              QStringLiteral("clinical_resource_timestamp_invalid"));
    // The scope type is still "patient", so an identity without patient_id contradicts itself and
    // no tombstone is made from it.
    EXPECT_EQ(thrownMessage<FormatError>([&] {
                  ClinicalResourceTombstone::fromDeleteIdentity(without(identity, QStringLiteral("patient_id")), deletedAt);
              }),
              QStringLiteral("clinical_resource_patient_scope_invalid"));

    // Gives the row something to lose in each place a scrub must empty: a reference, a parent link
    // and an unknown key, vendor_note, which ends up in the extensions.
    JsonObject linked = findingEnvelope();
    linked.insert(QStringLiteral("reference_ids"), JsonArray{QStringLiteral("r1")});
    linked.insert(QStringLiteral("parent_resource_id"), QStringLiteral("p1"));
    linked.insert(QStringLiteral("vendor_note"), QStringLiteral("kept only before the scrub"));
    SyncStoredRow stored = rowOf(linked);
    // Set on the finished row because updated_at lies outside the checked content: the scrub
    // accepts "u" and carries it over as it stands.
    stored.insert(QStringLiteral("updated_at"), QStringLiteral("u"));
    const SyncStoredRow scrubbed = ClinicalResourceTombstone::scrubbedStorage(stored, deletedAt);
    for (const char* kept : {"id", "patient_id", "event_kind", "created_at", "recorded_at", "actor_user_id", "updated_at"})
        EXPECT_EQ(column(scrubbed, kept), column(stored, kept)) << kept;
    EXPECT_EQ(column(scrubbed, "extensions_json"), QStringLiteral("{}"));
    EXPECT_TRUE(scrubbed.value(QStringLiteral("parent_resource_id")).isNull());
    EXPECT_TRUE(dentalStorage().decodeRow(scrubbed).isSupported());
    // Scrubbing a tombstone again is allowed. The later deletion time replaces the earlier one,
    // and the hash changes with it.
    const SyncStoredRow again = ClinicalResourceTombstone::scrubbedStorage(scrubbed, QStringLiteral("2026-01-01T00:00:00.000000Z"));
    EXPECT_EQ(column(again, "deleted_at"), QStringLiteral("2026-01-01T00:00:00.000000Z"));
    EXPECT_NE(column(again, "content_hash"), column(scrubbed, "content_hash"));

    // The hash is over the canonical form: extra spaces in payload_json still verify.
    QString spaced = column(stored, "payload_json");
    // Turns the payload's comma into " , ". decodeRow() would refuse this spelling, but the scrub
    // is more lenient about form and still compares content.
    spaced.replace(QStringLiteral(","), QStringLiteral(" , "));
    EXPECT_NO_THROW(ClinicalResourceTombstone::scrubbedStorage(set(stored, "payload_json", spaced), deletedAt));
    QString altered = column(stored, "payload_json");
    // Tooth 16 becomes 61, a change of content, so the stored hash no longer fits and the scrub
    // throws instead of rehashing a row it cannot vouch for.
    altered.replace(QStringLiteral("16"), QStringLiteral("61"));
    EXPECT_EQ(thrownMessage<FormatError>([&] { ClinicalResourceTombstone::scrubbedStorage(set(stored, "payload_json", altered), deletedAt); }),
              QStringLiteral("clinical_resource_stored_row_corrupt"));
    // The remaining refusals name the damaged column: an empty reference array and a numeric
    // tenant each give a code of their own, not the general corruption code.
    EXPECT_EQ(thrownMessage<FormatError>([&] { ClinicalResourceTombstone::scrubbedStorage(set(stored, "reference_ids_json", QStringLiteral("[]")), deletedAt); }),
              QStringLiteral("clinical_resource_reference_ids_invalid"));
    EXPECT_EQ(thrownMessage<FormatError>([&] { ClinicalResourceTombstone::scrubbedStorage(set(stored, "tenant_namespace", 3), deletedAt); }),
              QStringLiteral("clinical_resource_tenant_invalid"));
}

// An erasure must not stop at a damaged row as the ordinary scrub does. It scrubs when it can,
// otherwise rebuilds a tombstone from the identity columns, and asks for the row's removal when
// those are unusable too.
TEST(ClinicalResourceTombstone, ErasureScrubRemovesContentOfADamagedRowToo)
{
    using Kind = ClinicalResourceTombstone::ErasureScrub::Kind;
    const QString at = QStringLiteral("2025-01-01T00:00:00.000000Z");
    const SyncStoredRow stored = rowOf(with(findingEnvelope(), QStringLiteral("payload"),
                                            JsonObject{{QStringLiteral("note"), QStringLiteral("private history")}}));

    const auto healthy = ClinicalResourceTombstone::scrubbedStorageForErasure(stored, at);
    EXPECT_EQ(healthy.kind, Kind::scrubbed);
    // For an intact row the erasure path gives exactly the ordinary scrub's result, hash included.
    EXPECT_EQ(healthy.row, ClinicalResourceTombstone::scrubbedStorage(stored, at));

    struct Case {
        const char* name;
        SyncStoredRow row;
        Kind kind;
        // The code of the first failed attempt, reported even when the rebuild then succeeds.
        const char* failure;
    };
    // The last case is damaged twice, in the payload and in created_at. The bad payload defeats
    // the scrub and the bad timestamp defeats the rebuild, yet the reported code is the payload's,
    // json_unexpected_character.
    const Case cases[] = {
        {"hash mismatch", set(stored, "payload_json", QStringLiteral("{\"note\":\"tampered history\"}")), Kind::rebuiltFromIdentity,
         "clinical_resource_stored_row_corrupt"},
        {"payload not json", set(stored, "payload_json", QStringLiteral("{\"note\":")), Kind::rebuiltFromIdentity,
         "json_unexpected_end"},
        {"references damaged", set(stored, "reference_ids_json", QStringLiteral("[]")), Kind::rebuiltFromIdentity,
         "clinical_resource_reference_ids_invalid"},
        {"identity damaged", set(set(stored, "payload_json", QStringLiteral("x")), "created_at", QStringLiteral("yesterday")),
         Kind::removeRow, "json_unexpected_character"},
    };
    for (const Case& c : cases) {
        const auto scrub = ClinicalResourceTombstone::scrubbedStorageForErasure(c.row, at);
        EXPECT_EQ(scrub.kind, c.kind) << c.name;
        EXPECT_EQ(scrub.failureCode.toStdString(), c.failure) << c.name;
        // A rebuilt row must be as empty as a scrubbed one, still name its patient, and decode
        // cleanly, so it has received a new hash in place of the one that failed.
        if (scrub.kind == Kind::rebuiltFromIdentity) {
            EXPECT_EQ(column(scrub.row, "payload_json"), QStringLiteral("{}")) << c.name;
            EXPECT_TRUE(scrub.row.value(QStringLiteral("reference_ids_json")).isNull()) << c.name;
            EXPECT_EQ(column(scrub.row, "patient_id"), QStringLiteral("P1001")) << c.name;
            EXPECT_TRUE(dentalStorage().decodeRow(scrub.row).isSupported()) << c.name;
        } else {
            // With removeRow there is no replacement to write, and the returned row is empty. A
            // caller must look at kind before storing it.
            EXPECT_TRUE(scrub.row.isEmpty()) << c.name;
        }
    }
    // A bad deletion time is the caller's mistake, not damage in the row. It throws even for an
    // intact row and is not turned into a removal.
    EXPECT_EQ(thrownMessage<FormatError>([&] { ClinicalResourceTombstone::scrubbedStorageForErasure(stored, QStringLiteral("now")); }),
              QStringLiteral("clinical_resource_timestamp_invalid"));
}
