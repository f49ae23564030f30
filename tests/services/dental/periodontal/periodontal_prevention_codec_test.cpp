/*
 * Runs prevention events and risk assessments through the periodontal prevention codec and the
 * admission checks around it. Documents start as valid records from event() or risk(), and a test
 * swaps only the payload members or envelope fields it is about. codecAnswer() folds the codec's
 * variant result into one text, so a table row can expect either a decoded kind or an exact
 * refusal code. The later tests look at the decoded values and at admission, which answers
 * malformed payloads with one broader code.
 */
#include "services/dental/dental_clinical_resource_readers.h"
#include "services/dental/periodontal/periodontal_exam_codec.h"
#include "services/dental/periodontal/periodontal_prevention_codec.h"
#include "services/dental/dental_resource_envelopes.h"

#include <gtest/gtest.h>

using namespace dental_envelopes;

namespace {

const QString kPatient = QStringLiteral("P0042");

// The patient goes in twice, as scope id and as patient_id, because the codec refuses a clinic
// scope with prevention_patient_scope_invalid. The module is a parameter so that the same schema
// can be filed under a foreign module.
JsonObject record(const char* schema, JsonObject payload, const char* module = "dental.periodontal")
{
    return with(envelope(module, schema, "recorded", "patient", kPatient, "prev-res-1", std::move(payload)),
                {{"patient_id", kPatient}});
}

// The default payload is valid on its own and the changes are laid over it, so a refusal can be
// traced to the member a row names. The note and the oral hygiene index are left out here and
// added by the rows that test them.
JsonObject event(std::initializer_list<JsonObject::Member> changes = {})
{
    return withPayload(record("dental.prevention_event.v1", JsonObject{{"kind", "fluoride_application"},
                                                                       {"observed_at", "2024-05-01T09:00:00.000000Z"},
                                                                       {"teeth_fdi", JsonArray{16, 26}}}),
                       changes);
}

JsonObject risk(std::initializer_list<JsonObject::Member> changes = {})
{
    return withPayload(record("dental.risk_assessment.v1",
                              JsonObject{{"instrument_name", "Caries risk"},
                                         {"instrument_version", 2},
                                         {"observed_at", "2024-05-01T09:00:00.000000Z"},
                                         {"selections", JsonObject{{"diet", "high"}, {"fluoride", "none"}}}}),
                       changes);
}

PreventionDecodeResult decoded(const JsonObject& doc)
{
    return PeriodontalPreventionCodec(kTenant).decodeResource(decode(doc));
}

QString codecAnswer(const JsonObject& doc)
{
    const PreventionDecodeResult r = decoded(doc);
    if (std::holds_alternative<PreventionDecodedEvent>(r))
        return QStringLiteral("event");
    if (std::holds_alternative<RiskDecodedAssessment>(r))
        return QStringLiteral("risk");
    if (std::holds_alternative<PreventionDecodeUnsupported>(r))
        return QStringLiteral("unsupported");
    // Only the malformed outcome is expected to be left here. std::get throws
    // std::bad_variant_access for anything else, so a new alternative in the result fails the test
    // instead of passing as a code.
    return std::get<PreventionDecodeMalformed>(r).code;
}

} // namespace

TEST(PeriodontalPreventionCodec, PayloadsAcceptedAndRefusedWithTheirCodes)
{
    // The two lists sit on either side of the tooth limit: i runs from 0 to 52, so teeth52 holds
    // 100 to 151 and teeth53 holds 100 to 152. The numbers are distinct so that the duplicate rule
    // cannot cause the refusal, and the codec does not mind that they are no FDI numbers.
    JsonArray teeth52, teeth53;
    for (int i = 0; i < 53; ++i) {
        if (i < 52)
            teeth52.append(100 + i);
        teeth53.append(100 + i);
    }
    // Keys q0 to q31 give 32 selections and q32 makes the 33rd. The keys must differ, since
    // inserting an existing key replaces its value and would keep the count down.
    JsonObject selections32, selections33;
    for (int i = 0; i < 33; ++i) {
        if (i < 32)
            selections32.insert(QStringLiteral("q%1").arg(i), "yes");
        selections33.insert(QStringLiteral("q%1").arg(i), "yes");
    }
    struct Case {
        const char* name;
        JsonObject doc;
        const char* expected;
    };
    // An unknown kind text is unsupported, while a kind that is no text is malformed. The index
    // has two refusals: "50" has the wrong type and gives prevention_value_invalid, 101 is a
    // number out of range and gives prevention_oh_index_invalid. The corrected event carries kind
    // 7 and still answers unsupported, so its event kind decides before the payload is judged.
    const Case cases[] = {
        {"fluoride application", event(), "event"},
        {"unknown kind", event({{"kind", "fluoride_varnish"}}), "unsupported"},
        {"kind not a text", event({{"kind", 7}}), "prevention_kind_invalid"},
        {"kind missing", event({{"kind", absent()}}), "prevention_kind_invalid"},
        {"tooth twice", event({{"teeth_fdi", JsonArray{11, 11}}}), "prevention_teeth_invalid"},
        {"tooth outside FDI numbering", event({{"teeth_fdi", JsonArray{11, 99}}}), "event"},
        {"52 distinct teeth", event({{"teeth_fdi", teeth52}}), "event"},
        {"53 distinct teeth", event({{"teeth_fdi", teeth53}}), "prevention_teeth_invalid"},
        {"tooth as text", event({{"teeth_fdi", JsonArray{"11"}}}), "prevention_teeth_invalid"},
        {"teeth null", event({{"teeth_fdi", nullptr}}), "event"},
        {"index 100", event({{"oral_hygiene_index_percent", 100}}), "event"},
        {"index 101", event({{"oral_hygiene_index_percent", 101}}), "prevention_oh_index_invalid"},
        {"index -1", event({{"oral_hygiene_index_percent", -1}}), "prevention_oh_index_invalid"},
        {"index as text", event({{"oral_hygiene_index_percent", "50"}}), "prevention_value_invalid"},
        {"note", event({{"note", "Advised twice-daily brushing"}}), "event"},
        {"note blank", event({{"note", " "}}), "prevention_note_invalid"},
        {"note not a text", event({{"note", true}}), "prevention_value_invalid"},
        {"observed 30 February rolls into March", event({{"observed_at", "2024-02-30T09:00:00.000000Z"}}), "event"},
        {"observed with three digits", event({{"observed_at", "2024-05-01T09:00:00.000Z"}}), "prevention_timestamp_invalid"},
        {"observed with a final line feed", event({{"observed_at", "2024-05-01T09:00:00.000000Z\n"}}),
         "prevention_timestamp_invalid"},
        {"observed missing", event({{"observed_at", absent()}}), "prevention_timestamp_invalid"},
        {"keys it does not read are ignored", event({{"brand", "Acme"}}), "event"},
        {"risk assessment", risk(), "risk"},
        {"instrument version 0", risk({{"instrument_version", 0}}), "risk_instrument_invalid"},
        {"instrument name missing", risk({{"instrument_name", absent()}}), "risk_instrument_invalid"},
        {"instrument name padded", risk({{"instrument_name", "Caries risk "}}), "risk_instrument_invalid"},
        {"selection value 3", risk({{"selections", JsonObject{{"diet", 3}}}}), "risk_selections_invalid"},
        {"selections a list", risk({{"selections", JsonArray{"diet"}}}), "risk_selections_invalid"},
        {"32 selections", risk({{"selections", selections32}}), "risk"},
        {"33 selections", risk({{"selections", selections33}}), "risk_selections_invalid"},
        {"recall 3650 days", risk({{"recall_interval_days", 3650}}), "risk"},
        {"recall 3651 days", risk({{"recall_interval_days", 3651}}), "risk_recall_interval_invalid"},
        {"recall 0 days", risk({{"recall_interval_days", 0}}), "risk_recall_interval_invalid"},
        {"recall as text", risk({{"recall_interval_days", "90"}}), "prevention_value_invalid"},
        {"interpretation not a text", risk({{"clinician_interpretation", 4}}), "prevention_value_invalid"},
        {"risk observed with three digits", risk({{"observed_at", "2024-05-01T09:00:00.000Z"}}), "prevention_timestamp_invalid"},
        // Records it does not read.
        {"corrected event", with(event({{"kind", 7}}), {{"event_kind", "corrected"}}), "unsupported"},
        {"tombstone", with(event(), {{"deleted_at", kStamp}, {"payload", JsonObject{}}}), "unsupported"},
        {"clinic scope", with(event(), {{"scope_type", "clinic"}, {"scope_id", kTenant}}), "prevention_patient_scope_invalid"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codecAnswer(c.doc).toStdString(), c.expected) << c.name;
}

TEST(PeriodontalPreventionCodec, DecodedValues)
{
    // std::get throws if the event was refused, which fails the test at this point. The event is
    // held by value because the decode result it comes from is a temporary.
    const PreventionEvent e = std::get<PreventionDecodedEvent>(decoded(event({{"teeth_fdi", JsonArray{26, 11, 99}},
                                                                              {"observed_at", "2023-02-29T10:00:00.000001Z"}})))
                                  .event;
    EXPECT_EQ(e.kind, PreventionEventKind::fluorideApplication);
    // Teeth keep the order in which they were written; a sorted list would be 11, 26, 99 and fail
    // here.
    EXPECT_EQ(e.teethFdi, (QList<std::int64_t>{26, 11, 99}));
    // 29 February of a common year carries over to 1 March.
    EXPECT_EQ(e.observedAt, Instant::fromUtc(2023, 3, 1, 10, 0, 0, 1));
    const RiskAssessment r = std::get<RiskDecodedAssessment>(decoded(risk({{"recall_interval_days", 180}}))).assessment;
    EXPECT_EQ(r.recallIntervalDays, 180);
    // Selections come out as a list of pairs, so this comparison fixes their order as well as
    // their contents.
    EXPECT_EQ(r.selections, (QList<std::pair<QString, QString>>{{"diet", "high"}, {"fluoride", "none"}}));
}

TEST(PeriodontalPreventionCodec, TheAdmissionChain)
{
    const auto chain = &DentalClinicalResourceReaders::validateDecoded;
    EXPECT_EQ(answer(chain, event()), QStringLiteral("admitted"));
    EXPECT_EQ(answer(chain, risk()), QStringLiteral("admitted"));
    // The codec's own answer for this payload is prevention_oh_index_invalid. The chain replaces
    // it with a code shared by events and risk assessments.
    EXPECT_EQ(answer(chain, event({{"oral_hygiene_index_percent", 101}})), QStringLiteral("periodontal_prevention_malformed"));
    EXPECT_EQ(answer(chain, risk({{"instrument_version", 0}})), QStringLiteral("periodontal_prevention_malformed"));
    // The codec calls this kind unsupported, and admission refuses malformed payloads only, so the
    // record passes.
    EXPECT_EQ(answer(chain, event({{"kind", "fluoride_varnish"}})), QStringLiteral("admitted"));
    // The exam check lets these through as records it does not read.
    EXPECT_EQ(answer(&PeriodontalExamCodec::validateDecoded, event()), QStringLiteral("admitted"));
    // The same schema under another module is claimed by neither periodontal check.
    const JsonObject elsewhere = record("dental.prevention_event.v1", JsonObject{{"kind", 7}}, "dental.prevention");
    EXPECT_EQ(kindOf(elsewhere), QStringLiteral("unsupported"));
    // Kind 7 under dental.periodontal is malformed, so being admitted here shows that the module
    // is checked before the payload is read.
    EXPECT_EQ(answer(&PeriodontalPreventionCodec::validateDecoded, elsewhere), QStringLiteral("admitted"));
}
