// The admission of a peer's ledger entries: the payload's sixteen keys and its extensions, the
// sign of the amount by kind, the correction and reversal links, the agreement of payload and
// envelope, and records this device cannot type.

#include "finance_records.h"
#include "services/dental/dental_resource_envelopes.h"

#include "runtime/format_error.h"
#include "services/dental/finance/financial_event_admission.h"
#include "services/dental/finance/financial_event_payload.h"

#include <gtest/gtest.h>

namespace {

namespace fr = finance_records;
using dental_envelopes::answer;

// Carries all sixteen payload keys, with the optional references as null rather than left out. The
// difference matters: a null reason is admitted, while a payload without the reason key is refused
// for its fields.
JsonObject entryPayload(const char* id, const char* kind, std::int64_t paise)
{
    return JsonObject{{"financial_event_id", id}, {"ledger_id", "ledger-1"}, {"event_kind", kind},
                      {"currency", "INR"},       {"paise", paise},          {"reason", "Advance"},
                      {"method", "upi"},         {"reference", JsonValue()}, {"estimate_id", JsonValue()},
                      {"plan_id", JsonValue()},  {"bill_id", JsonValue()},  {"payment_id", JsonValue()},
                      {"prior_event_id", JsonValue()}, {"correction_of_id", JsonValue()},
                      {"reversal_of_id", JsonValue()}, {"source_references", JsonArray{}}};
}

// The id and kind given here go into the envelope, while the payload brings its own copies, so a
// caller has to pass the same values to both. The links are envelope members and are applied last.
JsonObject entry(const char* id, const char* kind, JsonObject payload, std::initializer_list<JsonObject::Member> links = {})
{
    JsonObject doc = dental_envelopes::envelope("dental.finance", "dental.financial_event.v1", kind, "patient",
                                                QStringLiteral("P1"), QString::fromLatin1(id), std::move(payload));
    // The root resource is the ledger and has to equal the payload's ledger_id.
    doc = fr::with(doc, {{"patient_id", "P1"}, {"root_resource_id", "ledger-1"}});
    return fr::with(doc, links);
}

JsonObject deposit()
{
    return entry("fe-1", "deposit_received", entryPayload("fe-1", "deposit_received", 50000));
}

// fe-2 reverses fe-1.
JsonObject reversal(std::int64_t paise = -50000)
{
    // The target is named three times on each side: in the payload as prior event, reversal target
    // and source reference, and in the envelope as parent, superseded entry and reference. The
    // envelope has no reversal member here, so supersedes_id has to carry that link.
    return entry("fe-2", "reversal",
                 fr::with(entryPayload("fe-2", "reversal", paise),
                          {{"prior_event_id", "fe-1"}, {"reversal_of_id", "fe-1"}, {"source_references", JsonArray{"fe-1"}}}),
                 {{"parent_resource_id", "fe-1"}, {"supersedes_id", "fe-1"}, {"reference_ids", JsonArray{"fe-1"}}});
}

// Unlike a reversal, a correction has a correction_of_id on both sides, leaves the source
// references empty and carries a positive amount, here 45000 against the deposit's 50000.
JsonObject correction()
{
    return entry("fe-3", "correction",
                 fr::with(entryPayload("fe-3", "correction", 45000), {{"prior_event_id", "fe-1"}, {"correction_of_id", "fe-1"}}),
                 {{"parent_resource_id", "fe-1"}, {"correction_of_id", "fe-1"}, {"supersedes_id", "fe-1"}});
}

// Changes the payload and leaves the envelope alone, so altering a value that both hold makes them
// disagree: ledger_id "ledger-2" no longer matches the root resource "ledger-1".
JsonObject withPayload(const JsonObject& doc, std::initializer_list<JsonObject::Member> members)
{
    return fr::with(doc, {{"payload", fr::with(doc.value(QStringLiteral("payload")).toObject(), members)}});
}

// Adds x_0, x_1 and so on beside the sixteen fixed keys: 32 of them make a payload of 48 members,
// which is still admitted, and one more is refused.
JsonObject extensions(int n)
{
    JsonObject payload = entryPayload("fe-1", "deposit_received", 50000);
    for (int i = 0; i < n; ++i)
        payload.insert(QStringLiteral("x_%1").arg(i), i);
    return entry("fe-1", "deposit_received", payload);
}

} // namespace

TEST(FinancialEventAdmission, AcceptedAndRefusedEntries)
{
    struct Case {
        const char* what;
        JsonObject doc;
        const char* expected;
    };
    // Some rows break two rules, and the expected code then shows which one is reported. A
    // correction with prior entry "fe-0" also disagrees with its envelope, which names "fe-1", yet
    // the answer is the link code. The deposit with a correction-of id sets the envelope to match,
    // so that the link itself is what gets refused. The amount 9'007'199'254'740'992 is 2^53, one
    // above the largest integer accepted, and has another code than an amount given as text.
    const Case cases[] = {
        {"deposit", deposit(), "admitted"},
        {"reversal of -500 with matching links", reversal(), "admitted"},
        {"correction", correction(), "admitted"},
        {"bill allocation with a bill",
         entry("fe-4", "bill_allocation", fr::with(entryPayload("fe-4", "bill_allocation", 100), {{"bill_id", "B-1"}})),
         "admitted"},
        {"reason null", withPayload(deposit(), {{"reason", JsonValue()}}), "admitted"},
        {"32 extensions", extensions(32), "admitted"},
        {"33 extensions", extensions(33), "financial_event_payload_fields_invalid"},
        {"an extension named as an envelope field", withPayload(deposit(), {{"patient_id", "P1"}, {"id", 1}}), "admitted"},
        {"reason missing", withPayload(deposit(), {{"reason", "<absent>"}}), "financial_event_payload_fields_invalid"},
        {"paise zero", withPayload(deposit(), {{"paise", 0}}), "financial_event_paise_zero"},
        {"refund of -500", entry("fe-1", "refund", entryPayload("fe-1", "refund", -500)), "financial_event_base_paise_invalid"},
        {"reversal of 500", reversal(500), "financial_event_reversal_paise_invalid"},
        {"correction of -1", withPayload(correction(), {{"paise", -1}}), "financial_event_correction_paise_invalid"},
        {"paise beyond the safe range", withPayload(deposit(), {{"paise", 9'007'199'254'740'992LL}}),
         "financial_event_paise_invalid"},
        {"paise as text", withPayload(deposit(), {{"paise", "500"}}), "financial_event_payload_invalid"},
        {"correction whose prior entry is another", withPayload(correction(), {{"prior_event_id", "fe-0"}}),
         "financial_event_correction_link_invalid"},
        {"correction that also reverses", withPayload(correction(), {{"reversal_of_id", "fe-1"}}),
         "financial_event_correction_link_invalid"},
        {"reversal without its target", withPayload(reversal(), {{"reversal_of_id", JsonValue()}}),
         "financial_event_reversal_link_invalid"},
        {"deposit with a correction-of id",
         entry("fe-1", "deposit_received", fr::with(entryPayload("fe-1", "deposit_received", 500), {{"correction_of_id", "fe-0"}}),
               {{"correction_of_id", "fe-0"}, {"supersedes_id", "fe-0"}}),
         "financial_event_unexpected_correction_link"},
        {"bill allocation without a bill", entry("fe-4", "bill_allocation", entryPayload("fe-4", "bill_allocation", 100)),
         "financial_event_bill_reference_missing"},
        {"currency USD", withPayload(deposit(), {{"currency", "USD"}}), "financial_event_currency_invalid"},
        {"reason with a leading space", withPayload(deposit(), {{"reason", " Advance"}}), "financial_event_reason_invalid"},
        {"method as number", withPayload(deposit(), {{"method", 1}}), "financial_event_method_invalid"},
        {"plan id with a tab", withPayload(deposit(), {{"plan_id", "plan\t1"}}), "financial_event_plan_reference_invalid"},
        {"source references not texts", withPayload(deposit(), {{"source_references", JsonArray{1}}}),
         "financial_event_source_references_invalid"},
        {"source references in another order",
         fr::with(withPayload(deposit(), {{"source_references", JsonArray{"a", "b"}}}), {{"reference_ids", JsonArray{"b", "a"}}}),
         "financial_event_envelope_payload_mismatch"},
        {"payload of another entry", withPayload(deposit(), {{"financial_event_id", "fe-9"}}),
         "financial_event_envelope_payload_mismatch"},
        {"payload of another ledger", withPayload(deposit(), {{"ledger_id", "ledger-2"}}),
         "financial_event_envelope_payload_mismatch"},
        {"prior entry the envelope does not name", withPayload(deposit(), {{"prior_event_id", "fe-0"}}),
         "financial_event_envelope_payload_mismatch"},
        {"reversal superseding another entry", fr::with(reversal(), {{"supersedes_id", "fe-0"}}),
         "financial_event_envelope_payload_mismatch"},
        {"a deleted row", fr::with(deposit(), {{"deleted_at", "2024-05-02T09:30:00.000000Z"}}),
         "financial_event_deleted_row_invalid"},
        {"no ledger", fr::with(deposit(), {{"root_resource_id", "<absent>"}}), "financial_event_ledger_identity_invalid"},

        // Records this device cannot type.
        {"raw version 1", fr::with(deposit(), {{"event_kind", "gift"}}), "financial_event_requires_supported_envelope"},
        {"raw version 2", fr::with(deposit(), {{"schema_version", 2}}), "admitted"},
        {"raw of another module", fr::with(deposit(), {{"module_id", "dental.core"}}), "financial_event_schema_module_mismatch"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answer(&FinancialEventAdmission::validateDecoded, c.doc).toStdString(), c.expected) << c.what;

    // A malformed result gets a finance code of its own, whatever reason the decoder gave.
    EXPECT_EQ(FinancialEventAdmission::validateDecoded(ClinicalResourceDecodeResult::malformed(QStringLiteral("x"))),
              u"financial_event_envelope_invalid");
    EXPECT_EQ(answer(&FinancialEventLifecycle::validateDecoded, reversal(500)), u"financial_event_reversal_paise_invalid");
    ClinicalResourceEnvelope e = dental_envelopes::decode(deposit()).envelope();
    // The scope is changed after decoding, so the envelope reaches the check with scope "P2" while
    // its patient is still "P1".
    e.scope.id = QStringLiteral("P2");
    EXPECT_EQ(FinancialEventAdmission::validateEnvelope(e), u"financial_event_patient_scope_mismatch");
}

TEST(FinancialEventPayload, ReadValuesAndExtensions)
{
    // The payload is read without an envelope. Its null reason comes back as the text
    // "unspecified", whereas the null reference comes back as no value.
    const FinancialEventPayload p =
        FinancialEventPayload::fromPayload(fr::with(entryPayload("fe-1", "refund", 700), {{"reason", JsonValue()}}));
    EXPECT_EQ(p.reason(), u"unspecified");
    EXPECT_EQ(p.paise(), 700);
    EXPECT_EQ(p.fields().method, u"upi");
    EXPECT_FALSE(p.fields().reference);

    // Extension keys that name envelope fields come back under their own names, even where a
    // temporary name would collide with another extension.
    const JsonObject ext{{"patient_id", "P1"}, {"__finance_extension_patient_id", 2}, {"note", "x"}};
    // Three members go in and three must come back. If patient_id were moved aside under the
    // prefixed name already in use, either "P1" or 2 would be lost.
    const JsonObject snapshot = FinancialEventPayload::snapshotExtensions(ext);
    EXPECT_TRUE(snapshot.sameMembers(SyncCanonicalJson::snapshot(JsonValue(ext)).toObject()));
    // The codec refuses such a key in an envelope already; the reader holds on its own.
    try {
        // FAIL returns from the test, so if this key of 129 characters were taken, the
        // reserved-key check below would not run.
        FinancialEventPayload::fromPayload(fr::with(entryPayload("fe-1", "refund", 700), {{QString(129, u'k'), 1}}));
        FAIL();
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), u"clinical_resource_key_invalid");
    }
    try {
        // An extension cannot take the name of a fixed payload key, so it cannot stand in for the
        // amount.
        FinancialEventPayload::snapshotExtensions(JsonObject{{"paise", 1}});
        FAIL();
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), u"financial_event_extension_key_reserved");
    }
}
