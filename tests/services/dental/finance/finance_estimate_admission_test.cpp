// The admission of a peer's finance estimate records: the chain of one estimate (created,
// revised, shared, accepted, withdrawn, tombstoned) with the link shape of each kind, the
// payload and its snapshot hash, the acknowledgement's binding, and records this device cannot
// type.

#include "finance_records.h"
#include "services/dental/dental_resource_envelopes.h"

#include "runtime/format_error.h"
#include "runtime/json_writer.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/dental/dental_clinical_resource_readers.h"
#include "services/dental/finance/finance_estimate_admission.h"
#include "services/dental/finance/finance_estimate_resource_payload.h"

#include <gtest/gtest.h>

namespace {

namespace fr = finance_records;
using dental_envelopes::answer;
using dental_envelopes::envelope;

// Builds a payload that is consistent in itself: the hash is taken over the canonical form of the
// snapshot, and it is null when the snapshot is not a map. A list as snapshot thus also gets a
// null hash. Cases that need a wrong hash replace it afterwards.
JsonObject estimatePayload(const char* id, const char* kind, int version, const JsonValue& snapshot)
{
    JsonObject p{{"estimate_id", "est-1"},
                 {"event_kind", kind},
                 {"resource_id", id},
                 {"snapshot", snapshot},
                 {"snapshot_hash", snapshot.isObject() ? JsonValue(SyncCanonicalJson::sha256Hex(snapshot)) : JsonValue()}};
    // From version 3 on, both acknowledgement keys must be present, with null where they do not
    // apply. Up to version 2 they must be missing, since the payload reader refuses a set of keys
    // that does not fit the version.
    if (version >= 3) {
        p.insert(QStringLiteral("acknowledgement"), JsonValue());
        p.insert(QStringLiteral("acknowledgement_withdrawal"), JsonValue());
    }
    return p;
}

// A record of estimate est-1 for patient P1; links as given.
JsonObject record(const char* id, const char* kind, int version, JsonObject payload,
                  std::initializer_list<JsonObject::Member> links = {})
{
    JsonObject doc = envelope("dental.finance", "dental.estimate_snapshot.v1", kind, "patient", QStringLiteral("P1"),
                              QString::fromLatin1(id), std::move(payload));
    // Sets what the estimate records share: the version, the patient, which must match the scope
    // P1 given above, and est-1 as the root.
    doc = fr::with(doc, {{"schema_version", version}, {"patient_id", "P1"}, {"root_resource_id", "est-1"}});
    // Applied last, so a link given by the caller replaces whatever the envelope holds under that
    // key.
    return fr::with(doc, links);
}

// The first record of the chain is its own root and gets no links. The snapshot has to fit the
// record version: without item descriptions at version 1, with them from version 2 on.
JsonObject created(int version = 2)
{
    return record("est-1", "created", version, estimatePayload("est-1", "created", version, fr::snapshot(version >= 2)));
}

// est-2 replaces est-1 with a new snapshot.
JsonObject revised(int version = 2, JsonValue snapshot = fr::snapshot())
{
    // A correction names the record it replaces in four places: correction_of_id, supersedes_id,
    // parent_resource_id and the single reference id. Cases below change one of them, or point the
    // whole set at est-2 itself, and both are refused.
    return record("est-2", "revised", version, estimatePayload("est-2", "revised", version, snapshot),
                  {{"correction_of_id", "est-1"}, {"supersedes_id", "est-1"},
                   {"parent_resource_id", "est-1"}, {"reference_ids", JsonArray{"est-1"}}});
}

// For kinds that follow a record without replacing it, here shared and accepted. The parent is
// also the one reference id, and no correction links are set.
JsonObject followOn(const char* id, const char* kind, int version, const char* parent, JsonObject payload)
{
    return record(id, kind, version, std::move(payload),
                  {{"parent_resource_id", parent}, {"reference_ids", JsonArray{parent}}});
}

// Follows est-2, the revision that the fixture acknowledgement names; one that names est-9 is
// refused as a mismatch. Version 3 is used because the payload has no place for an acknowledgement
// before it. Passing JsonValue() gives a version 3 acceptance with the key present but null, which
// is refused.
JsonObject accepted(JsonValue ack = fr::acknowledgement())
{
    return followOn("est-4", "accepted", 3, "est-2",
                    fr::with(estimatePayload("est-4", "accepted", 3, JsonValue()), {{"acknowledgement", ack}}));
}

// est-5 withdraws the acknowledgement of est-4 and follows est-2.
JsonObject withdrawn(int version = 3, JsonArray refs = JsonArray{"est-2", "est-4"})
{
    JsonObject payload = estimatePayload("est-5", "acknowledgement_withdrawn", version, JsonValue());
    // At version 2 the withdrawal is left out, because the key does not exist there; adding it
    // would make the key set wrong as well and blur what the case tests.
    if (version >= 3)
        payload.insert(QStringLiteral("acknowledgement_withdrawal"),
                       JsonObject{{"acknowledgement_resource_id", "est-4"}, {"reason", "Changed plan"}});
    // Two different records are linked here: est-4 is corrected and superseded, while the parent
    // stays est-2, the estimate revision. The reference ids hold both in ascending order, and the
    // same two in descending order are refused.
    return record("est-5", "acknowledgement_withdrawn", version, payload,
                  {{"parent_resource_id", "est-2"}, {"correction_of_id", "est-4"}, {"supersedes_id", "est-4"},
                   {"reference_ids", refs}});
}

// Gives "admitted" or the reason for the refusal as text, so that both kinds of case fit one
// table.
QString admit(const JsonObject& doc)
{
    return answer(&FinanceEstimateAdmission::validateDecoded, doc);
}

} // namespace

TEST(FinanceEstimateAdmission, TheChainOfOneEstimate)
{
    // Version 2 is enough for sharing, as it needs no acknowledgement keys. The snapshot is null:
    // a follow-on event points to the revision through its parent and must not carry a snapshot
    // again.
    const JsonObject shared = followOn("est-3", "shared", 2, "est-2", estimatePayload("est-3", "shared", 2, JsonValue()));
    // A tombstone links like a correction: est-5, the record before it, stands in each of the four
    // link places. It carries no snapshot.
    const JsonObject tombstoned = record("est-6", "tombstoned", 3, estimatePayload("est-6", "tombstoned", 3, JsonValue()),
                                         {{"parent_resource_id", "est-5"}, {"correction_of_id", "est-5"},
                                          {"supersedes_id", "est-5"}, {"reference_ids", JsonArray{"est-5"}}});
    // Used for a hash that is valid for these bytes but not for the canonical form. The record is
    // refused, so a sender must hash the canonical form, not the text it happens to send.
    const QByteArray asReceived = JsonWriter::write(JsonValue(fr::snapshot()));  // keys as the fixture lists them
    struct Case {
        const char* what;
        JsonObject doc;
        const char* expected;
    };
    // Some rows fix the order of the checks. The withdrawal at version 2 has the same links as the
    // admitted one, yet fails on its links, before the payload reader could name the version. The
    // late capture moves recorded_at to 09:29:59.999999, one microsecond before the
    // acknowledgement's time. Untyped records depend on the version: an unknown kind at version 3
    // is refused because that version is supported, while version 4 is admitted raw. A foreign
    // module is refused even then, and another schema name is left to other checks.
    const Case cases[] = {
        {"created, version 1", created(1), "admitted"},
        {"created, version 2", created(2), "admitted"},
        {"created, version 3", created(3), "admitted"},
        {"revised", revised(), "admitted"},
        {"shared", shared, "admitted"},
        {"accepted with an acknowledgement", accepted(), "admitted"},
        {"accepted at version 2, no acknowledgement keys",
         followOn("est-4", "accepted", 2, "est-2", estimatePayload("est-4", "accepted", 2, JsonValue())), "admitted"},
        {"acknowledgement withdrawn", withdrawn(), "admitted"},
        {"tombstoned", tombstoned, "admitted"},

        {"version 1 created, snapshot with descriptions",
         record("est-1", "created", 1, estimatePayload("est-1", "created", 1, fr::snapshot(true))),
         "finance_estimate_snapshot_version_mismatch"},
        {"version 2 created, snapshot without descriptions",
         record("est-1", "created", 2, estimatePayload("est-1", "created", 2, fr::snapshot(false))),
         "finance_estimate_snapshot_version_mismatch"},
        {"version 3 created, snapshot without descriptions",
         record("est-1", "created", 3, estimatePayload("est-1", "created", 3, fr::snapshot(false))),
         "finance_estimate_snapshot_version_mismatch"},
        {"withdrawn at version 2: links first", withdrawn(2), "finance_estimate_acknowledgement_withdrawal_links_invalid"},
        {"withdrawal references in descending order", withdrawn(3, JsonArray{"est-4", "est-2"}),
         "finance_estimate_acknowledgement_withdrawal_links_invalid"},
        {"withdrawal whose parent is the acknowledgement", fr::with(withdrawn(), {{"parent_resource_id", "est-4"}}),
         "finance_estimate_acknowledgement_withdrawal_links_invalid"},
        {"accepted with a null acknowledgement", accepted(JsonValue()), "finance_estimate_acknowledgement_shape_invalid"},
        {"acknowledgement of another revision", accepted(fr::acknowledgement(QStringLiteral("est-9"))),
         "finance_estimate_acknowledgement_revision_mismatch"},
        {"captured after the record was recorded",
         fr::with(accepted(), {{"recorded_at", "2024-05-01T09:29:59.999999Z"}, {"created_at", "2024-05-01T09:29:59.999999Z"}}),
         "estimate_acknowledgement_capture_in_future"},
        {"acknowledgement refused by its reader", accepted(fr::with(fr::acknowledgement(), {{"respondent_role", "Patient"}})),
         "estimate_acknowledgement_enum_invalid"},
        {"shared with reference ids [parent, other]", fr::with(shared, {{"reference_ids", JsonArray{"est-2", "est-9"}}}),
         "finance_estimate_lifecycle_links_invalid"},
        {"shared following itself", followOn("est-3", "shared", 2, "est-3", estimatePayload("est-3", "shared", 2, JsonValue())),
         "finance_estimate_lifecycle_links_invalid"},
        {"shared with a snapshot hash but no snapshot",
         fr::with(shared, {{"payload", fr::with(estimatePayload("est-3", "shared", 2, JsonValue()),
                                                 {{"snapshot_hash", fr::kHash}})}}),
         "finance_estimate_snapshot_hash_invalid"},
        {"shared with a snapshot", followOn("est-3", "shared", 2, "est-2", estimatePayload("est-3", "shared", 2, fr::snapshot())),
         "finance_estimate_snapshot_unexpected"},
        {"revised, hash over the text as received",
         fr::with(revised(), {{"payload", fr::with(estimatePayload("est-2", "revised", 2, fr::snapshot()),
                                                   {{"snapshot_hash", ClinicalResourceCodec::contentHash(asReceived)}})}}),
         "finance_estimate_snapshot_hash_invalid"},
        {"revised without a snapshot", revised(2, JsonValue()), "finance_estimate_snapshot_missing"},
        {"revised with a broken snapshot", revised(2, fr::with(fr::snapshot(), {{"total", fr::money(1)}})),
         "estimate_total_inconsistent"},
        {"revised with a snapshot that is a list", revised(2, JsonArray{}), "finance_estimate_snapshot_shape_invalid"},
        {"revised whose supersedes names another record", fr::with(revised(), {{"supersedes_id", "est-0"}}),
         "finance_estimate_correction_links_invalid"},
        {"revised replacing itself",
         fr::with(revised(), {{"correction_of_id", "est-2"}, {"supersedes_id", "est-2"}, {"parent_resource_id", "est-2"},
                              {"reference_ids", JsonArray{"est-2"}}}),
         "finance_estimate_correction_links_invalid"},
        {"tombstoned referring to another record", fr::with(tombstoned, {{"reference_ids", JsonArray{"est-4"}}}),
         "finance_estimate_tombstone_links_invalid"},
        {"created with a parent", fr::with(created(), {{"parent_resource_id", "est-0"}}),
         "finance_estimate_initial_links_invalid"},
        {"a deleted row", fr::with(created(), {{"deleted_at", "2024-05-02T09:30:00.000000Z"}}),
         "finance_estimate_deleted_row_invalid"},
        {"a deleted tombstoned row", fr::with(tombstoned, {{"deleted_at", "2024-05-02T09:30:00.000000Z"}}),
         "finance_estimate_deleted_row_invalid"},
        {"no root", fr::with(created(), {{"root_resource_id", "<absent>"}}), "finance_estimate_root_identity_invalid"},
        {"payload of another record",
         fr::with(created(), {{"payload", estimatePayload("est-9", "created", 2, fr::snapshot())}}),
         "finance_estimate_payload_identity_mismatch"},
        {"payload of another kind",
         fr::with(created(), {{"payload", estimatePayload("est-1", "revised", 2, fr::snapshot())}}),
         "finance_estimate_payload_identity_mismatch"},
        {"payload with an extra key",
         fr::with(created(), {{"payload", fr::with(estimatePayload("est-1", "created", 2, fr::snapshot()), {{"x", 1}})}}),
         "finance_estimate_payload_fields_invalid"},
        {"version 3 payload without the acknowledgement keys",
         fr::with(created(3), {{"payload", estimatePayload("est-1", "created", 2, fr::snapshot())}}),
         "finance_estimate_payload_fields_invalid"},

        // Records this device cannot type.
        {"raw version 3", fr::with(created(3), {{"event_kind", "archived"}}), "finance_estimate_requires_supported_envelope"},
        {"raw version 4", created(4), "admitted"},
        {"raw of another module", fr::with(created(1), {{"module_id", "dental.core"}}),
         "finance_estimate_schema_module_mismatch"},
        {"another schema of the module", fr::with(created(1), {{"schema_name", "dental.invoice.v1"}}), "admitted"},
    };
    // The whole table runs even after a mismatch, and the what text names the row.
    for (const Case& c : cases)
        EXPECT_EQ(admit(c.doc).toStdString(), c.expected) << c.what;

    // The codec already refuses a patient scope that names another patient; the check holds on
    // its own for envelopes built elsewhere.
    ClinicalResourceEnvelope e = dental_envelopes::decode(created()).envelope();
    // Changed directly in the decoded envelope, after the codec has run, to reach a state that the
    // codec would have refused.
    e.scope.id = QStringLiteral("P2");
    EXPECT_EQ(FinanceEstimateAdmission::validateEnvelope(e), u"finance_estimate_patient_scope_mismatch");
    // The scope is put back first, so that the missing patient id is the one thing wrong in the
    // second check. A missing id counts as a mismatch and is not skipped.
    e.scope.id = QStringLiteral("P1");
    e.patientId.reset();
    EXPECT_EQ(FinanceEstimateAdmission::validateEnvelope(e), u"finance_estimate_patient_scope_mismatch");

    // A result that could not be decoded holds no envelope to check. The admission answers with
    // its own code and does not pass on the "x" of the decoder.
    EXPECT_EQ(FinanceEstimateAdmission::validateDecoded(ClinicalResourceDecodeResult::malformed(QStringLiteral("x"))),
              u"finance_estimate_envelope_invalid");
    // The validator handler of the resource type is the same check.
    EXPECT_EQ(answer(&FinanceEstimateLifecycle::validateDecoded, accepted(JsonValue())),
              u"finance_estimate_acknowledgement_shape_invalid");
}

TEST(FinanceEstimateAdmission, ThePayloadReaderAlone)
{
    // The version is given apart from the payload, as it stands in the envelope. A payload built
    // for one version can therefore be read as another, without the link checks that come first in
    // the admission.
    const auto read = [](const JsonObject& payload, int version) -> std::string {
        try {
            FinanceEstimateResourcePayload::fromPayload(payload, version);
            return "read";
        } catch (const FormatError& e) {
            return e.message().toStdString();
        }
    };
    // Given version 2 and a withdrawal kind, the reader names the version.
    EXPECT_EQ(read(estimatePayload("est-5", "acknowledgement_withdrawn", 2, JsonValue()), 2),
              "finance_estimate_acknowledgement_version_invalid");
    // The reader itself refuses version 4, although the admission lets a version 4 record through.
    // Such a record is thus admitted without its payload being read as an estimate.
    EXPECT_EQ(read(estimatePayload("est-1", "created", 3, fr::snapshot()), 4), "finance_estimate_payload_version_invalid");
    EXPECT_EQ(read(estimatePayload("est-1", "closed", 2, JsonValue()), 2), "finance_estimate_event_kind_invalid");
    // The leading space is refused and not trimmed, so the same estimate cannot appear under two
    // spellings of its id.
    EXPECT_EQ(read(fr::with(estimatePayload("est-1", "shared", 2, JsonValue()), {{"estimate_id", " est-1"}}), 2),
              "finance_estimate_id_invalid");
    // A wrong JSON type has a message of its own, apart from the one for an id whose text is not
    // acceptable.
    EXPECT_EQ(read(fr::with(estimatePayload("est-1", "shared", 2, JsonValue()), {{"resource_id", 5}}), 2),
              "finance_estimate_payload_invalid");
    // A value that is neither a map nor null fails in the reader. A null passes as far as the
    // shape check of the admission, which gives another message.
    EXPECT_EQ(read(fr::with(estimatePayload("est-1", "accepted", 3, JsonValue()), {{"acknowledgement", "yes"}}), 3),
              "finance_estimate_acknowledgement_invalid");
    const FinanceEstimateResourcePayload p = FinanceEstimateResourcePayload::fromPayload(
        estimatePayload("est-1", "created", 2, fr::snapshot()), 2);
    // The hash kept by the payload is the one over the canonical snapshot, the same that
    // estimatePayload computed.
    EXPECT_EQ(p.snapshotHash(), SyncCanonicalJson::sha256Hex(JsonValue(fr::snapshot())));
}

TEST(FinanceEstimateAdmission, InTheDentalChain)
{
    // Runs the same documents through the readers for the whole dental area, to show that the
    // estimate check is connected there and not just callable by itself.
    const auto chain = [](const JsonObject& doc) { return answer(&DentalClinicalResourceReaders::validateDecoded, doc); };
    EXPECT_EQ(chain(accepted()), u"admitted");
    // The reason comes through unchanged. An accepted record alone would not prove the connection,
    // since a chain that skipped the estimate check could admit it too.
    EXPECT_EQ(chain(accepted(JsonValue())), u"finance_estimate_acknowledgement_shape_invalid");
}
