/*
 * Checks how two copies of one visit note become one. mergeAddenda turns a local and an incoming
 * addendum list into a single JSON text, which the first test compares character for character.
 * contentHash and bodyAsAddendumText reduce the note's boxes to a digest and to one line of text.
 * mergeIncoming uses that line when two signed bodies meet: one keeps the boxes and the other
 * joins the addenda, which decodeList reads back. Merges are run in both directions, because two
 * devices must end with the same note.
 */
#include "services/visits/encounter_note.h"

#include "runtime/json_reader.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>

namespace {

// Without a device argument the entry still has the key; the ordering case below expects it to
// come out as "device":"".
JsonObject entry(const QString& at, const QString& author, const QString& text, const QString& device = QString())
{
    return JsonObject{{"at", at}, {"author", author}, {"device", device}, {"text", text}};
}

// Lower-case hex of the SHA-256 over the UTF-8 bytes, the same form contentHash has to return for
// the comparisons below to hold.
QString sha(const QString& s)
{
    return QString::fromLatin1(QCryptographicHash::hash(s.toUtf8(), QCryptographicHash::Sha256).toHex());
}

TEST(EncounterNote, MergesAddendaByTimeAuthorAndText)
{
    struct Case {
        const char* name;
        JsonValue local;
        JsonValue incoming;
        QString expected;
    };
    // Serves both as input and as expected output, so a merge must reproduce its own result
    // exactly: compact, with the keys at, author, device, text in that order.
    const QString one = QStringLiteral(
        R"([{"at":"2024-05-29T04:30:00.000Z","author":"Dr. Rao","device":"desk","text":"Review in 3 days"}])");
    // A list may come as JSON text or as a ready array. An unreadable side counts as empty and the
    // other side survives. Time, author and text identify an entry, the device does not: "front"
    // against "desk" leaves one entry. Authors are trimmed, so " Dr. Rao " becomes "Dr. Rao", but
    // texts are not, so "t" and " t" stay two entries.
    const Case cases[] = {
        {"both absent", JsonValue(), JsonValue(), "[]"},
        {"empty lists", "[]", "[]", "[]"},
        {"blank text", "  ", JsonValue(), "[]"},
        {"not json", "{oops", one, one},
        {"an object, not a list", R"({"at":"x"})", JsonValue(), "[]"},
        {"non-object elements dropped", R"([1, true, [2], {"at":"2024-05-29T04:30:00.000Z","author":" Dr. Rao ","device":"desk","text":"Review in 3 days"}])",
         JsonValue(), one},
        {"no time or blank text dropped", JsonArray{entry("", "X", "t"), entry("2024-01-01T00:00:00.000Z", "X", "   ")},
         JsonValue(), "[]"},
        {"missing author and device kept empty", JsonArray{JsonObject{{"at", "2024-01-01T00:00:00.000Z"}, {"text", "t"}}},
         JsonValue(), R"([{"at":"2024-01-01T00:00:00.000Z","author":"","device":"","text":"t"}])"},
        {"self merge unchanged", one, one, one},
        {"incoming device wins a repeat",
         JsonArray{entry("2024-05-29T04:30:00.000Z", "Dr. Rao", "Review in 3 days", "front")},
         JsonArray{entry("2024-05-29T04:30:00.000Z", "Dr. Rao", "Review in 3 days", "desk")}, one},
        {"surrounding spaces make another text",
         JsonArray{entry("2024-01-01T00:00:00.000Z", "X", "t")}, JsonArray{entry("2024-01-01T00:00:00.000Z", "X", " t")},
         QString()},
        {"ordered by time first", JsonArray{entry("2024-02-01T00:00:00.000Z", "A", "later")},
         JsonArray{entry("2024-01-01T00:00:00.000Z", "Z", "earlier")},
         R"([{"at":"2024-01-01T00:00:00.000Z","author":"Z","device":"","text":"earlier"},{"at":"2024-02-01T00:00:00.000Z","author":"A","device":"","text":"later"}])"},
    };
    for (const Case& c : cases) {
        const QString merged = EncounterNote::mergeAddenda(c.local, c.incoming);
        // An empty expectation is a marker, not a result, since a merge without entries gives
        // "[]". It asks only that both entries are kept.
        if (c.expected.isEmpty())
            EXPECT_EQ(EncounterNote::decodeList(merged).size(), 2) << c.name;
        else
            EXPECT_EQ(merged, c.expected) << c.name;
    }
}

TEST(EncounterNote, HashAndConcurrentText)
{
    // Four boxes are joined by three 0x1F separators, and a missing box counts as empty, so an
    // empty note hashes just the separators.
    EXPECT_EQ(EncounterNote::contentHash(JsonObject{}), sha(QString(3, QChar(0x1F))));
    const JsonObject note{{"note_subjective", "Fever"}, {"note_plan", "Rest "}};
    // A \x escape takes in every hex digit after it. "Rest" is fine here, but a text starting with
    // a digit or A to F would change the separator.
    EXPECT_EQ(EncounterNote::contentHash(note), sha(QStringLiteral("Fever\x1F\x1F\x1FRest ")));
    // The trailing space matters: box texts are hashed untrimmed.
    EXPECT_NE(EncounterNote::contentHash(note),
              EncounterNote::contentHash(JsonObject{{"note_subjective", "Fever"}, {"note_plan", "Rest"}}));
    EXPECT_EQ(EncounterNote::bodyAsAddendumText(JsonObject{{"note_plan", "Rest"}}),
              QString::fromUtf16(u"Concurrent note from another device \u2014 P: Rest"));
    // Unlike the hash, this text trims each box, leaves out empty ones and puts two spaces between
    // the rest.
    EXPECT_EQ(EncounterNote::bodyAsAddendumText(JsonObject{{"note_subjective", " Fever "}, {"note_plan", "Rest"}}),
              QString::fromUtf16(u"Concurrent note from another device \u2014 S: Fever  P: Rest"));
}

// The signer's name also gives the device, "A" becoming "A-pc". The addenda start as an empty
// list, so an entry found after a merge was put there by the merge.
JsonObject signedNote(const QString& body, const QString& at, const QString& by)
{
    return JsonObject{{"note_subjective", body}, {"note_signed_at", at}, {"note_signed_by", by},
                      {"note_author_device", by + QStringLiteral("-pc")}, {"note_content_hash", sha(body)},
                      {"note_addenda", "[]"}};
}

TEST(EncounterNote, TheNoteSignedFirstKeepsTheBoxes)
{
    // The local note was signed at .123 s, the incoming one at .123456 s: later, although its text
    // sorts first. Times are compared as instants.
    const JsonObject local = signedNote(QStringLiteral("Local"), QStringLiteral("2024-05-29T04:30:00.123Z"), QStringLiteral("A"));
    // As text, "…123456Z" comes before "…123Z" because '4' sorts before 'Z', so a plain string
    // comparison would pick the wrong note.
    const JsonObject incoming =
        signedNote(QStringLiteral("Incoming"), QStringLiteral("2024-05-29T04:30:00.123456Z"), QStringLiteral("B"));
    const JsonObject merged = EncounterNote::mergeIncoming(local, incoming);
    EXPECT_EQ(merged.value(QStringLiteral("note_subjective")).toString(), QStringLiteral("Local"));
    EXPECT_EQ(merged.value(QStringLiteral("note_signed_by")).toString(), QStringLiteral("A"));
    const auto addenda = EncounterNote::decodeList(merged.value(QStringLiteral("note_addenda")));
    ASSERT_EQ(addenda.size(), 1);
    // The losing body is credited to the one who signed it, not to the signer of the note it is
    // added to.
    EXPECT_EQ(addenda[0].value(QStringLiteral("author")).toString(), QStringLiteral("B"));
    EXPECT_EQ(addenda[0].value(QStringLiteral("text")).toString(),
              QString::fromUtf16(u"Concurrent note from another device \u2014 S: Incoming"));
    // The other way round gives the same note: no signed text is lost on either device.
    const JsonObject mirrored = EncounterNote::mergeIncoming(incoming, local);
    EXPECT_EQ(mirrored.value(QStringLiteral("note_subjective")).toString(), QStringLiteral("Local"));
    EXPECT_EQ(mirrored.value(QStringLiteral("note_addenda")), merged.value(QStringLiteral("note_addenda")));

    // Unsigned local yields; signed local outlasts an unsigned incoming body.
    const JsonObject draft{{"note_subjective", "Draft"}};
    EXPECT_EQ(EncounterNote::mergeIncoming(draft, local).value(QStringLiteral("note_subjective")).toString(),
              QStringLiteral("Local"));
    EXPECT_EQ(EncounterNote::mergeIncoming(local, draft).value(QStringLiteral("note_subjective")).toString(),
              QStringLiteral("Local"));
    // Signed in the same instant with different boxes: one kept, the other an addendum, alike on both sides.
    const JsonObject twin = signedNote(QStringLiteral("Twin"), QStringLiteral("2024-05-29T04:30:00.123000Z"), QStringLiteral("C"));
    // .123Z and .123000Z are the same instant, so the choice must rest on something other than
    // time or on which note is local. The test fixes no winner, only that both directions agree.
    const JsonObject x = EncounterNote::mergeIncoming(local, twin);
    const JsonObject y = EncounterNote::mergeIncoming(twin, local);
    EXPECT_EQ(x.value(QStringLiteral("note_subjective")), y.value(QStringLiteral("note_subjective")));
    EXPECT_EQ(EncounterNote::decodeList(x.value(QStringLiteral("note_addenda"))).size(), 1);
    // The same note arriving again changes nothing.
    EXPECT_EQ(EncounterNote::mergeIncoming(local, local).value(QStringLiteral("note_addenda")).toString(), QStringLiteral("[]"));
}

}  // namespace
