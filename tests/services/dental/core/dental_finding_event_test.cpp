// Tooth finding events: how a payload decodes (decoded, kept as unknown, or refused with its
// code), the canonical form of surfaces, and the limits every built event keeps.

#include "services/dental/core/dental_finding_event.h"

#include "runtime/format_error.h"
#include "services/sync/sync_canonical_json.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {

// The unchanged payload is one that decodes, so a case's outcome comes from its changes alone. A
// change to a key already present replaces its value: added({{"tooth_fdi", 11}}) describes tooth
// 11, with the other five fields as they were.
JsonObject added(std::initializer_list<JsonObject::Member> changes = {})
{
    JsonObject p{{"event_id", "f-1"},       {"patient_id", "P000123"}, {"event_kind", "added"}, {"tooth_fdi", 16},
                 {"finding_kind", "caries"}, {"surfaces", JsonArray{"occlusal"}}};
    for (const auto& [k, v] : changes)
        p.insert(k, v);
    return p;
}

// A closing event names an earlier one through references_event_id and carries neither
// finding_kind nor surfaces, because decoding refuses both on these kinds. Its own id is f-2,
// since an event may not refer to itself.
JsonObject closing(const char* kind, std::initializer_list<JsonObject::Member> changes = {})
{
    JsonObject p{{"event_id", "f-2"}, {"patient_id", "P000123"}, {"event_kind", kind}, {"tooth_fdi", 16},
                 {"references_event_id", "f-1"}};
    for (const auto& [k, v] : changes)
        p.insert(k, v);
    return p;
}

// The payload is taken by value, so the caller's object keeps its field. Removing the key tests an
// absent field, which is not the same as one set to null or to an empty array.
JsonObject without(JsonObject p, const char* key)
{
    p.remove(QString::fromLatin1(key));
    return p;
}

// Folds the three possible results into one string, so that a table row can state what it expects
// as plain text. A refusal is given by its own code, which makes a payload refused for the wrong
// reason fail too.
std::string outcome(const JsonValue& payload)
{
    const DentalFindingEvent::DecodeResult r = DentalFindingEvent::decode(payload);
    if (std::holds_alternative<DentalFindingEvent::Decoded>(r))
        return "decoded";
    if (std::holds_alternative<DentalFindingEvent::Unsupported>(r))
        return "unsupported";
    // Malformed is the one alternative left here. If the result held anything else, std::get would
    // throw and the test would fail rather than report a wrong code.
    return std::get<DentalFindingEvent::Malformed>(r).code.toStdString();
}

// For payloads that a test needs as an event. A payload that is refused or unsupported throws,
// which ends the calling test as a failure instead of letting it go on without an event.
DentalFindingEvent decoded(const JsonObject& payload)
{
    const DentalFindingEvent::DecodeResult r = DentalFindingEvent::decode(JsonValue(payload));
    const auto* d = std::get_if<DentalFindingEvent::Decoded>(&r);
    if (!d)
        throw FormatError(QStringLiteral("not decoded"));
    // The event is copied out, because the result that d points into ends with this function.
    return d->event;
}

// Makes n distinct keys that are not fields of an event, x_0 up to x_(n-1), each with its index as
// value. With n = 0 the object is empty.
JsonObject extensions(int n)
{
    JsonObject o;
    for (int i = 0; i < n; ++i)
        o.insert(QStringLiteral("x_%1").arg(i), i);
    return o;
}

} // namespace

TEST(DentalFindingEvent, DecodeOutcomes)
{
    JsonObject manyExtensions = added();
    JsonObject tooManyExtensions = added();
    // 32 and 33 stand on either side of the limit. The six known fields of added() are not
    // counted: 38 keys in total decode, 39 are refused.
    for (const auto& [k, v] : extensions(32))
        manyExtensions.insert(k, v);
    for (const auto& [k, v] : extensions(33))
        tooManyExtensions.insert(k, v);
    // Payloads are held as JsonValue so that a bare array can be a case too. The surfaces limit
    // counts entries as sent, before repeats are dropped: seven entries naming three surfaces
    // decode, eight naming the same three are refused. A well-formed but unknown token gives
    // "unsupported", while a capital letter or a length of 65 makes it malformed. The note limit
    // is in UTF-8 bytes: 2,048 letters n fit, but 683 characters of three bytes each make 2,049.
    const std::pair<JsonValue, const char*> cases[] = {
        {added(), "decoded"},
        {added({{"surfaces", JsonArray{}}}), "decoded"},
        {without(added(), "surfaces"), "dental_finding_fields_required"},
        {without(added(), "finding_kind"), "dental_finding_fields_required"},
        {added({{"references_event_id", "f-0"}}), "dental_finding_reference_unexpected"},
        {added({{"event_kind", "corrected"}}), "dental_finding_reference_required"},
        {added({{"event_kind", "corrected"}, {"references_event_id", "f-0"}}), "decoded"},
        {closing("resolved"), "decoded"},
        {closing("entered_in_error"), "decoded"},
        {without(closing("resolved"), "references_event_id"), "dental_finding_reference_required"},
        {closing("resolved", {{"surfaces", JsonArray{}}}), "dental_finding_fields_unexpected"},
        {closing("entered_in_error", {{"finding_kind", "caries"}}), "dental_finding_fields_unexpected"},
        {closing("resolved", {{"references_event_id", "f-2"}}), "dental_finding_reference_self_invalid"},
        // Surfaces and what the tooth allows.
        {added({{"tooth_fdi", 11}, {"surfaces", JsonArray{"occlusal"}}}), "dental_finding_surface_impossible"},
        {added({{"surfaces", JsonArray{"occlusal", "palatal"}}}), "decoded"},
        {added({{"surfaces", JsonArray{"lingual"}}}), "dental_finding_surface_impossible"},
        {added({{"finding_kind", "crown"}, {"surfaces", JsonArray{}}}), "decoded"},
        {added({{"finding_kind", "crown"}, {"surfaces", JsonArray{"occlusal"}}}), "dental_finding_surface_unexpected"},
        {added({{"surfaces", JsonArray{"mesial", "mesial", "distal", "distal", "buccal", "buccal", "mesial"}}}),
         "decoded"},
        {added({{"surfaces", JsonArray{"mesial", "mesial", "distal", "distal", "buccal", "buccal", "mesial", "distal"}}}),
         "dental_finding_surfaces_too_many"},
        {added({{"surfaces", "occlusal"}}), "dental_finding_surfaces_invalid"},
        {added({{"surfaces", JsonArray{7}}}), "dental_finding_surfaces_invalid"},
        {added({{"surfaces", JsonArray{"Occlusal"}}}), "dental_finding_wire_token_invalid"},
        // What this device does not know is kept, not refused.
        {added({{"finding_kind", "abfraction"}}), "unsupported"},
        {added({{"surfaces", JsonArray{"cervical"}}}), "unsupported"},
        {added({{"event_kind", "reviewed"}}), "unsupported"},
        {added({{"finding_kind", "Caries"}}), "dental_finding_wire_token_invalid"},
        {added({{"event_kind", "Added"}}), "dental_finding_wire_token_invalid"},
        {added({{"event_kind", QString(65, u'a')}}), "dental_finding_wire_token_invalid"},
        // Identity, tooth and note.
        {added({{"event_id", 5}}), "dental_finding_field_invalid"},
        {without(added(), "patient_id"), "dental_finding_field_invalid"},
        {added({{"event_id", " f-1"}}), "dental_finding_identifier_invalid"},
        {added({{"patient_id", QString(129, u'p')}}), "dental_finding_identifier_invalid"},
        {added({{"patient_id", "P\x01"}}), "dental_finding_identifier_invalid"},
        {added({{"references_event_id", 7}, {"event_kind", "corrected"}}), "dental_finding_identifier_invalid"},
        {added({{"tooth_fdi", 19}}), "dental_finding_tooth_invalid"},
        {added({{"tooth_fdi", "16"}}), "dental_finding_tooth_invalid"},
        {added({{"note", "   "}}), "dental_finding_note_invalid"},
        {added({{"note", " distal margin stained"}}), "decoded"},
        {added({{"note", QString(2048, u'n')}}), "decoded"},
        {added({{"note", QString(683, QChar(0x0915))}}), "dental_finding_note_invalid"},  // 2,049 bytes
        {added({{"note", 3}}), "dental_finding_field_invalid"},
        // Extensions and size.
        {manyExtensions, "decoded"},
        {tooManyExtensions, "dental_finding_unknown_fields_too_many"},
        {added({{"x_long", QString(16'300, u'x')}}), "dental_finding_value_too_large"},
        {added({{"x_real", 1.5}}), "dental_value_number_invalid"},
        {JsonArray{}, "dental_value_map_required"},
    };
    // The message shows the payload of the failing row, since the rows share one assertion.
    // GoogleTest evaluates it only when the comparison fails, so payloads that decoding refuses
    // are not encoded on a passing run.
    for (const auto& [payload, expected] : cases)
        EXPECT_EQ(outcome(payload), expected) << SyncCanonicalJson::encode(payload).toStdString();
}

TEST(DentalFindingEvent, CanonicalFormAndEquality)
{
    // The surfaces arrive out of order and with mesial twice, and x_chart is a key the event does
    // not know. Both are needed for the checks on order, repeats and extensions that follow.
    const DentalFindingEvent e = decoded(added({{"surfaces", JsonArray{"occlusal", "mesial", "mesial", "distal"}},
                                                {"x_chart", "v2"}}));
    using S = DentalSurface;
    // Four entries become three in a fixed order that does not depend on the input. Without this,
    // two payloads naming the same surfaces could give unequal events and different canonical
    // text.
    EXPECT_EQ(e.surfaces(), (QList<S>{S::mesial, S::distal, S::occlusal}));
    EXPECT_EQ(e.findingKind(), DentalFindingKind::caries);
    // Extensions hold just the unknown key. A known field leaking in here would clash with the
    // event's own field when it is written.
    EXPECT_EQ(e.extensions(), (JsonObject{{"x_chart", "v2"}}));
    // The text is compared character by character: keys are in alphabetical order, there is no
    // white space, and the extension sits among the known fields instead of in an object of its
    // own. An absent note leaves no key behind.
    EXPECT_EQ(e.canonicalJson(),
              QStringLiteral("{\"event_id\":\"f-1\",\"event_kind\":\"added\",\"finding_kind\":\"caries\",\"patient_id\":"
                             "\"P000123\",\"surfaces\":[\"mesial\",\"distal\",\"occlusal\"],\"tooth_fdi\":16,\"x_chart\":"
                             "\"v2\"}"));
    // The canonical payload decodes to the same event.
    EXPECT_EQ(decoded(e.toJson()), e);
    // Equal events must have equal hashes, or a QSet or QHash could hold the same event twice.
    EXPECT_EQ(qHash(decoded(e.toJson())), qHash(e));

    const DentalFindingEvent closed = decoded(closing("resolved", {{"note", "restored"}}));
    // Absence is an empty optional here, not some default kind that a reader could take for a real
    // finding.
    EXPECT_FALSE(closed.findingKind().has_value());
    EXPECT_TRUE(closed.surfaces().isEmpty());
    // The key has to be left out, not written as an empty array: decoding refuses a closing event
    // with surfaces even when the array is empty, so the event could not be read back.
    EXPECT_FALSE(closed.toJson().contains(QStringLiteral("surfaces")));
    EXPECT_EQ(closed.referencesEventId(), QStringLiteral("f-1"));

    EXPECT_EQ(DentalFindingEvent::Malformed{QStringLiteral("dental_finding_note_invalid")}.toString(),
              QStringLiteral("DentalFindingMalformed(dental_finding_note_invalid)"));
}

TEST(DentalFindingEvent, BuiltEventsKeepTheRules)
{
    // Two teeth are needed because they differ in what they allow: occlusal is possible on 16 and
    // impossible on 11.
    const DentalToothId tooth16 = *DentalToothId::tryParse(std::int64_t(16));
    const DentalToothId tooth11 = *DentalToothId::tryParse(std::int64_t(11));
    using S = DentalSurface;
    using K = DentalFindingKind;
    // An extension may not carry the name of a known field. Here the event is for tooth 16 and the
    // extension says 11, so the written payload would have two values for tooth_fdi.
    EXPECT_EQ(thrownMessage<FormatError>([&] {
                  DentalFindingEvent::added("f-1", "P1", tooth16, K::caries, {}, std::nullopt,
                                            JsonObject{{"tooth_fdi", 11}});
              }),
              "dental_finding_extension_key_reserved");
    // Built events meet the same limit of 32 extensions as decoded ones, and the exception's
    // message is the same code that decoding reports.
    EXPECT_EQ(thrownMessage<FormatError>([&] { DentalFindingEvent::added("f-1", "P1", tooth16, K::caries, {}, std::nullopt, extensions(33)); }),
              "dental_finding_unknown_fields_too_many");
    EXPECT_EQ(thrownMessage<FormatError>([&] { DentalFindingEvent::added("f-1", "P1", tooth11, K::caries, {S::occlusal}); }),
              "dental_finding_surface_impossible");
    // A missing tooth has no surfaces to name, so even one that tooth 16 does have is refused.
    EXPECT_EQ(thrownMessage<FormatError>([&] { DentalFindingEvent::added("f-1", "P1", tooth16, K::missing, {S::mesial}); }),
              "dental_finding_surface_unexpected");
    // Eight times the same surface would shrink to one, yet it is refused: the count is checked on
    // the list as given, as in decoding.
    EXPECT_EQ(thrownMessage<FormatError>([&] {
                  DentalFindingEvent::added("f-1", "P1", tooth16, K::caries,
                                            {S::mesial, S::mesial, S::mesial, S::mesial, S::mesial, S::mesial, S::mesial,
                                             S::mesial});
              }),
              "dental_finding_surfaces_too_many");
    EXPECT_EQ(thrownMessage<FormatError>([&] { DentalFindingEvent::resolved("f-1", "P1", tooth16, "f-1"); }),
              "dental_finding_reference_self_invalid");
    EXPECT_EQ(thrownMessage<FormatError>([&] { DentalFindingEvent::resolved("f-2", "", tooth16, "f-1"); }),
              "dental_finding_identifier_invalid");
    EXPECT_EQ(thrownMessage<FormatError>([&] { DentalFindingEvent::resolved("f-2", "P1", tooth16, "f-1", QStringLiteral(" ")); }),
              "dental_finding_note_invalid");
    // One extension is far below the limit on their number, so it is the size of its value that is
    // refused here.
    EXPECT_EQ(thrownMessage<FormatError>([&] {
                  DentalFindingEvent::resolved("f-2", "P1", tooth16, "f-1", std::nullopt,
                                               JsonObject{{"x", QString(16'300, u'x')}});
              }),
              "dental_finding_value_too_large");
}
