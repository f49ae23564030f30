// The typed metadata of a dental image record: each member's rule and code, the order in which
// the rules are judged (so one code answers a payload that breaks several), and the values read.

#include "services/dental/dental_image_metadata.h"

#include <gtest/gtest.h>
#include <string>

namespace dental_image_metadata_test {

// Sixty-four lower-case hexadecimal digits, the form the hash rule accepts. The hash cases break
// one property of it at a time: upper case, 63 digits instead of 64, or a line break after the
// last digit.
const QString kHash = QString(64, u'a');

// A valid record's payload with members changed; a null value removes the member.
JsonObject payload(std::initializer_list<JsonObject::Member> changes = {})
{
    // These six members alone give the outcome "ok". The optional ones are left out, so a case
    // that adds one is judged on that member and not on something the base payload already
    // carried.
    JsonObject p{{"media_relative_reference", "CLINIC7/P123/2024-05-01/images/bitewing.jpg"},
                 {"mime_type", "image/jpeg"},
                 {"byte_size", 2048},
                 {"width", 640},
                 {"height", 480},
                 {"sha256", kHash}};
    // The changes are laid over the finished base, so a case that sets the width to 0 depends on
    // insert replacing the 640 that is already there.
    for (const auto& [k, v] : changes) {
        // Because null stands for removal, this helper cannot build a payload that holds an
        // explicit null. The last test needs such payloads and inserts the nulls itself.
        if (v.isNull())
            p.remove(k);
        else
            p.insert(k, v);
    }
    return p;
}

// "ok", "type" for a type error (which carries no code), or the refusal's code.
std::string outcome(const JsonObject& p)
{
    // C++ takes the first handler that matches, so the type error is caught ahead of the more
    // general FormatError and keeps its own label. An exception of another kind leaves the
    // function and fails the test.
    try {
        (void)DentalImageMetadata::fromPayload(p);
        // Reached when fromPayload returned without throwing. The values it read are dropped here;
        // the last test compares them.
        return "ok";
    } catch (const DentalImageMetadata::TypeError& e) {
        // A type error that does carry a message gives a text that no case expects, so the row
        // fails and prints the code that turned up.
        return e.message().isEmpty() ? "type" : "type error with a code: " + e.message().toStdString();
    } catch (const FormatError& e) {
        // The message of a refusal is its code, so the rows compare the exact text and a renamed
        // code fails them.
        return e.message().toStdString();
    }
}

// The payload is built together with the table, and expected is compared by content because
// outcome returns a std::string.
struct Case {
    const char* name;
    JsonObject payload;
    const char* expected;
};

void expectOutcomes(const std::vector<Case>& cases)
{
    // EXPECT instead of ASSERT lets the remaining rows run after a failure, and the name tells
    // which row it was.
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.payload), c.expected) << c.name;
}

TEST(DentalImageMetadata, EachMemberHasItsRuleAndItsCode)
{
    // Limits are tested on both sides: 15 MiB is 15 × 1,024 × 1,024 = 15,728,640 bytes and passes,
    // one byte more does not. For the area, 16,384 × 3,051 = 49,987,584 passes and one more row of
    // 16,384 pixels gives 50,003,968, which is refused. The side of 16,385 is paired with a height
    // of 1, so the area is tiny and the refusal can come only from the side limit.
    const std::vector<Case> cases{
        {"valid", payload(), "ok"},
        {"other members are ignored", payload({{"references_event_id", "img-0"}, {"camera_model", "X"}}), "ok"},
        // Teeth.
        {"teeth out of canonical order", payload({{"teeth", JsonArray{21, 11}}}), "ok"},
        {"the last tooth of each dentition", payload({{"teeth", JsonArray{18, 48, 55, 85}}}), "ok"},
        {"a repeated tooth", payload({{"teeth", JsonArray{11, 11}}}), "dental_core_image_tooth_invalid"},
        {"no such tooth", payload({{"teeth", JsonArray{19}}}), "dental_core_image_tooth_invalid"},
        {"no such primary tooth", payload({{"teeth", JsonArray{56}}}), "dental_core_image_tooth_invalid"},
        {"teeth not a list", payload({{"teeth", 11}}), "dental_core_image_teeth_invalid"},
        {"a tooth as text", payload({{"teeth", JsonArray{"11"}}}), "type"},
        {"a tooth as a real number", payload({{"teeth", JsonArray{11.0}}}), "type"},
        // The media reference: 1 to 512 units, trimmed.
        {"a reference of 512 units", payload({{"media_relative_reference", QString(512, u'r')}}), "ok"},
        {"a reference of 513 units", payload({{"media_relative_reference", QString(513, u'r')}}),
         "dental_core_image_mediaRelativeReference_invalid"},
        {"an empty reference", payload({{"media_relative_reference", ""}}),
         "dental_core_image_mediaRelativeReference_invalid"},
        {"a reference with a leading space",
         payload({{"media_relative_reference", " CLINIC7/P123/2024-05-01/images/bitewing.jpg"}}),
         "dental_core_image_mediaRelativeReference_invalid"},
        // Kind, size and sides.
        {"png", payload({{"mime_type", "image/png"}}), "ok"},
        {"gif", payload({{"mime_type", "image/gif"}}), "dental_core_image_mime_invalid"},
        {"upper-case mime type", payload({{"mime_type", "IMAGE/JPEG"}}), "dental_core_image_mime_invalid"},
        {"15 MiB", payload({{"byte_size", 15'728'640}}), "ok"},
        {"one byte over 15 MiB", payload({{"byte_size", 15'728'641}}), "dental_core_image_dimension_invalid"},
        {"no bytes", payload({{"byte_size", 0}}), "dental_core_image_dimension_invalid"},
        {"49,987,584 pixels", payload({{"width", 16'384}, {"height", 3'051}}), "ok"},
        {"50,003,968 pixels", payload({{"width", 16'384}, {"height", 3'052}}), "dental_core_image_dimension_invalid"},
        {"a side over 16,384", payload({{"width", 16'385}, {"height", 1}}), "dental_core_image_dimension_invalid"},
        {"no height", payload({{"height", 0}}), "dental_core_image_dimension_invalid"},
        // Hash.
        {"an upper-case hash", payload({{"sha256", QString(64, u'A')}}), "dental_core_image_hash_invalid"},
        {"a short hash", payload({{"sha256", QString(63, u'a')}}), "dental_core_image_hash_invalid"},
        {"a hash with a line break after it", payload({{"sha256", kHash + u'\n'}}), "dental_core_image_hash_invalid"},
        // Source view: at most 64 units, trimmed.
        {"a source view of 64 units", payload({{"source_view", QString(64, u'v')}}), "ok"},
        {"a source view of 65 units", payload({{"source_view", QString(65, u'v')}}),
         "dental_core_image_source_view_invalid"},
        {"a source view with a trailing space", payload({{"source_view", "bitewing "}}),
         "dental_core_image_source_view_invalid"},
        // Acquisition source: empty or one of three.
        {"an empty acquisition source", payload({{"acquisition_source", ""}}), "ok"},
        {"from the gallery", payload({{"acquisition_source", "gallery"}}), "ok"},
        {"a scanner", payload({{"acquisition_source", "scanner"}}), "dental_core_image_acquisition_source_invalid"},
        {"a capitalised camera", payload({{"acquisition_source", "Camera"}}),
         "dental_core_image_acquisition_source_invalid"},
        // Capture time.
        {"a capture time", payload({{"captured_at", "2024-05-01T09:30:00.000000Z"}}), "ok"},
        {"a capture time that is no time", payload({{"captured_at", "yesterday"}}),
         "dental_core_image_captured_at_invalid"},
        {"a capture time as a number", payload({{"captured_at", 5}}), "dental_core_image_captured_at_invalid"},
        // Note: at most 512 units, kept as written.
        {"a note of 512 units", payload({{"note", QString(512, u'n')}}), "ok"},
        {"a note of 513 units", payload({{"note", QString(513, u'n')}}), "dental_core_image_note_invalid"},
        {"a note with spaces around it", payload({{"note", "  see the distal margin "}}), "ok"},
        // Display name: at most 128 units, trimmed.
        {"a name of 128 units", payload({{"display_name", QString(128, u'd')}}), "ok"},
        {"a name of 129 units", payload({{"display_name", QString(129, u'd')}}), "dental_core_image_name_invalid"},
        {"a name with a leading space", payload({{"display_name", " Bitewing"}}), "dental_core_image_name_invalid"},
        {"a name with a trailing tab", payload({{"display_name", "Bitewing\t"}}), "dental_core_image_name_invalid"},
        // Missing or mistyped members: a type error, no code.
        {"no mime type", payload({{"mime_type", JsonValue()}}), "type"},
        {"no media reference", payload({{"media_relative_reference", JsonValue()}}), "type"},
        {"the byte size as text", payload({{"byte_size", "2048"}}), "type"},
        {"the width as a real number", payload({{"width", 640.0}}), "type"},
        {"the hash as a number", payload({{"sha256", 5}}), "type"},
        {"the source view as a number", payload({{"source_view", 5}}), "type"},
        {"the acquisition source as a number", payload({{"acquisition_source", 1}}), "type"},
        {"the note as a list", payload({{"note", JsonArray{}}}), "type"},
        {"the name as a boolean", payload({{"display_name", true}}), "type"},
    };
    // The rows with 640.0 and 11.0 expect a type error although both numbers are whole. They hold
    // only as long as JsonValue keeps integers and real numbers apart.
    expectOutcomes(cases);
}

// Most rows break two rules that are neighbours in the order, and together the pairs link the
// checks from the list of teeth to the display name.
TEST(DentalImageMetadata, ThePayloadThatBreaksSeveralRulesGetsTheFirstInOrder)
{
    // Teeth are judged in two stages. The list and the types of its entries come early, so "11" as
    // text wins over a bad capture time; whether a number names a tooth comes later, so 19 loses
    // to a missing mime type but wins over an empty reference.
    const std::vector<Case> cases{
        // The list of teeth, then the capture time, then the types, then the values.
        {"teeth not a list, capture time no time", payload({{"teeth", "11"}, {"captured_at", "yesterday"}}),
         "dental_core_image_teeth_invalid"},
        {"a tooth as text, capture time no time", payload({{"teeth", JsonArray{"11"}}, {"captured_at", "yesterday"}}),
         "type"},
        {"capture time no time, no mime type", payload({{"captured_at", "yesterday"}, {"mime_type", JsonValue()}}),
         "dental_core_image_captured_at_invalid"},
        {"no mime type, no such tooth", payload({{"mime_type", JsonValue()}, {"teeth", JsonArray{19}}}), "type"},
        {"the byte size as text, an empty reference", payload({{"byte_size", "2048"}, {"media_relative_reference", ""}}),
         "type"},
        // The values in field order.
        {"no such tooth, an empty reference", payload({{"teeth", JsonArray{19}}, {"media_relative_reference", ""}}),
         "dental_core_image_tooth_invalid"},
        {"an untrimmed reference, gif", payload({{"media_relative_reference", " a.jpg"}, {"mime_type", "image/gif"}}),
         "dental_core_image_mediaRelativeReference_invalid"},
        {"gif, no width", payload({{"mime_type", "image/gif"}, {"width", 0}}), "dental_core_image_mime_invalid"},
        {"no bytes, a short hash", payload({{"byte_size", 0}, {"sha256", "abc"}}), "dental_core_image_dimension_invalid"},
        {"a short hash, a long source view", payload({{"sha256", "abc"}, {"source_view", QString(65, u'v')}}),
         "dental_core_image_hash_invalid"},
        {"an untrimmed source view, a scanner", payload({{"source_view", " x"}, {"acquisition_source", "scanner"}}),
         "dental_core_image_source_view_invalid"},
        {"a scanner, a long note", payload({{"acquisition_source", "scanner"}, {"note", QString(513, u'n')}}),
         "dental_core_image_acquisition_source_invalid"},
        {"a long note, an untrimmed name", payload({{"note", QString(513, u'n')}, {"display_name", " x"}}),
         "dental_core_image_note_invalid"},
    };
    // Swapping two checks changes an expected code. If the hash were judged before the sizes, the
    // row with no bytes and a short hash would answer with the hash code instead of the dimension
    // code.
    expectOutcomes(cases);
}

TEST(DentalImageMetadata, ReadsTheValuesOfAValidPayload)
{
    // The members set here are the optional ones except source_view; the required values come from
    // the base payload.
    const DentalImageMetadata m = DentalImageMetadata::fromPayload(
        payload({{"teeth", JsonArray{21, 85, 11, 18}},
                 {"captured_at", "2024-05-01T09:30:00.000000Z"},
                 {"acquisition_source", "camera"},
                 {"note", " see the distal margin "},
                 {"display_name", "Left bitewing"}}));
    EXPECT_EQ(m.mediaRelativeReference, QStringLiteral("CLINIC7/P123/2024-05-01/images/bitewing.jpg"));
    EXPECT_EQ(m.mimeType, QStringLiteral("image/jpeg"));
    EXPECT_EQ(m.byteSize, 2048);
    EXPECT_EQ(m.width, 640);
    EXPECT_EQ(m.height, 480);
    EXPECT_EQ(m.sha256, kHash);
    // The payload lists 21, 85, 11, 18 and the result is in ascending order, so the input order is
    // not kept.
    EXPECT_EQ(m.teeth, (QList<int>{11, 18, 21, 85}));
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(m.capturedAt);
    // Converting to UTC makes the text independent of the machine's time zone. The payload's six
    // decimals appear as three because the format prints milliseconds.
    EXPECT_EQ(m.capturedAt->toUTC().toString(Qt::ISODateWithMs), QStringLiteral("2024-05-01T09:30:00.000Z"));
    EXPECT_EQ(m.acquisitionSource, QStringLiteral("camera"));
    // The blanks at both ends must survive: the note is the one text here that is neither trimmed
    // nor refused for them.
    EXPECT_EQ(m.note, QStringLiteral(" see the distal margin "));
    EXPECT_EQ(m.displayName, QStringLiteral("Left bitewing"));
    EXPECT_TRUE(m.sourceView.isEmpty());

    // Absent and null optional members read alike: empty texts, no teeth, no capture time.
    JsonObject nulls = payload();
    // The nulls are inserted directly, since passing them to payload() would remove the members
    // and leave two identical payloads to compare.
    for (const char* k : {"source_view", "acquisition_source", "captured_at", "teeth", "note", "display_name"})
        nulls.insert(QString::fromLatin1(k), JsonValue());
    // The first payload lacks the optional members and the second holds them as null; both have to
    // pass the same expectations.
    for (const JsonObject& p : {payload(), nulls}) {
        const DentalImageMetadata bare = DentalImageMetadata::fromPayload(p);
        EXPECT_TRUE(bare.sourceView.isEmpty());
        EXPECT_TRUE(bare.acquisitionSource.isEmpty());
        EXPECT_TRUE(bare.note.isEmpty());
        EXPECT_TRUE(bare.displayName.isEmpty());
        EXPECT_TRUE(bare.teeth.isEmpty());
        EXPECT_FALSE(bare.capturedAt);
    }
}

}  // namespace dental_image_metadata_test
