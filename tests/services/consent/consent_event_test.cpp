// The consent event's stored form and the ledger's rules: reading entries as peers and older
// builds left them, the JSON written back, related ids, standings, withdrawal refusals, the
// form's sentences and what counts as a signature.

#include "models/captured_signature.h"
#include "runtime/json_reader.h"
#include "services/consent/consent_event.h"
#include "services/consent/consent_ledger.h"
#include "services/consent/consent_sentence.h"

#include <gtest/gtest.h>

namespace {

JsonValue parse(const char* text)
{
    const JsonReader::Result read = JsonReader::read(QByteArray(text));
    // A malformed literal is reported here, so that a typing slip in a test is not mistaken for a
    // refusal by the event's own rules.
    EXPECT_TRUE(read.ok()) << text;
    return read.value;
}

// Shorthand for the tests below: an empty result means the JSON was sound but did not make a
// consent event.
std::optional<ConsentEvent> read(const char* text) { return ConsentEvent::tryFromJson(parse(text)); }

}  // namespace

TEST(ConsentEvent, ReadsStoredEntriesByTheLenientRules)
{
    // Only "at" and "purpose": a messaging withdrawal with empty ids, taken verbally.
    const auto bare = read(R"({"at":"2026-08-05T10:00:00Z","purpose":"  messaging  "})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->purpose, ConsentPurpose::messaging);
    EXPECT_EQ(bare->purposeText, QStringLiteral("messaging"));
    EXPECT_TRUE(bare->id.isEmpty());
    EXPECT_TRUE(bare->patientId.isEmpty());
    EXPECT_FALSE(bare->granted);
    EXPECT_EQ(bare->method, ConsentMethod::verbal);
    EXPECT_TRUE(bare->relatedResourceIdsAreValid());

    struct Case {
        const char* json;
        bool granted;
        ConsentMethod method;
    };
    // Only the JSON value true grants consent; the string "true" and the number 1 do not, so a
    // loosely typed entry can never read as a yes. The method is trimmed but compared with its
    // case, and one that is unknown or null falls back to verbal. A date without a time is
    // accepted.
    const Case cases[] = {
        {R"({"at":"2026-08-05","purpose":"treatment","granted":true,"method":"written"})", true, ConsentMethod::written},
        {R"({"at":"2026-08-05","purpose":"treatment","granted":"true"})", false, ConsentMethod::verbal},
        {R"({"at":"2026-08-05","purpose":"treatment","granted":1})", false, ConsentMethod::verbal},
        {R"({"at":"2026-08-05","purpose":"treatment","method":"SIGNED_ON_DEVICE"})", false, ConsentMethod::verbal},
        {R"({"at":"2026-08-05","purpose":"treatment","method":" signed_on_device "})", false, ConsentMethod::signedOnDevice},
        {R"({"at":"2026-08-05","purpose":"treatment","method":null})", false, ConsentMethod::verbal},
    };
    for (const Case& c : cases) {
        const auto event = read(c.json);
        ASSERT_TRUE(event) << c.json;
        EXPECT_EQ(event->granted, c.granted) << c.json;
        EXPECT_EQ(event->method, c.method) << c.json;
    }

    // Unreadable: no parsable time, or no purpose.
    for (const char* bad : {R"({"purpose":"treatment"})", R"({"at":"","purpose":"treatment"})",
                            R"({"at":"next tuesday","purpose":"treatment"})", R"({"at":"2026-08-05","purpose":"  "})",
                            R"({"at":"2026-08-05"})", R"([1,2])", R"("text")"})
        EXPECT_FALSE(read(bad)) << bad;
}

TEST(ConsentEvent, WritesKeysInOrderWithUtcMillisecondsAndKeepsUnknownPurposes)
{
    const auto offset = read(R"({"id":"e1","patient_id":"P7","purpose":"photography","granted":true,)"
                             R"("at":"2026-08-05T15:30:00+05:30","method":"signed_on_device","captured_by":"",)"
                             R"("notice_version":"2026-08-05","detail":""})");
    ASSERT_TRUE(offset);
    // 15:30 at +05:30 is 10:00 UTC. Whole seconds are written with three decimals, empty strings
    // keep their keys, and no related ids means no key for them.
    EXPECT_EQ(offset->encode(),
              QStringLiteral(R"({"id":"e1","patient_id":"P7","purpose":"photography","granted":true,)"
                             R"("at":"2026-08-05T10:00:00.000Z","method":"signed_on_device","captured_by":"",)"
                             R"("notice_version":"2026-08-05","detail":""})"));

    const auto micro = read(R"({"id":"e2","purpose":"treatment","at":"2026-08-05T10:00:00.123456Z"})");
    ASSERT_TRUE(micro);
    // Digits finer than a millisecond are kept, so reading an entry and writing it back does not
    // move its time.
    EXPECT_TRUE(micro->encode().contains(QStringLiteral("\"at\":\"2026-08-05T10:00:00.123456Z\"")));

    const auto unknown = read(R"({"id":"e3","purpose":"Messaging","at":"2026-08-05T10:00:00Z"})");
    ASSERT_TRUE(unknown);
    // Purposes are matched with their case, so this one has no enum value. The original text is
    // kept beside it, and the entry can be written back without losing what it said.
    EXPECT_FALSE(unknown->purpose);
    EXPECT_EQ(unknown->purposeText, QStringLiteral("Messaging"));
    EXPECT_TRUE(unknown->encode().contains(QStringLiteral("\"purpose\":\"Messaging\"")));
}

TEST(ConsentEvent, NormalisesRelatedIdsAndKeepsAnInvalidListInvalid)
{
    const auto sorted = read(R"({"purpose":"procedure","at":"2026-08-05","related_resource_ids":["b","a","b"]})");
    ASSERT_TRUE(sorted);
    EXPECT_TRUE(sorted->relatedResourceIdsAreValid());
    // The ids come back sorted and without repeats, so the same set is always written as the same
    // bytes.
    EXPECT_EQ(sorted->relatedResourceIds(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_TRUE(sorted->encode().endsWith(QStringLiteral(",\"related_resource_ids\":[\"a\",\"b\"]}")));

    QStringList many;
    // The 101 ids all differ, so dropping repeats cannot bring the list down to an acceptable
    // size.
    for (int i = 0; i < 101; ++i)
        many.append(QStringLiteral("id-%1").arg(i));
    QString manyJson = QStringLiteral(R"({"purpose":"procedure","at":"2026-08-05","related_resource_ids":[)");
    for (int i = 0; i < many.size(); ++i)
        manyJson += (i ? QStringLiteral(",\"") : QStringLiteral("\"")) + many.at(i) + u'"';
    manyJson += QStringLiteral("]}");
    const QByteArray manyUtf8 = manyJson.toUtf8();
    // One ASCII character is one byte, so this id is a single byte over the 128 allowed.
    const QString longId(129, u'x');
    const QByteArray longJson = (R"({"purpose":"procedure","at":"2026-08-05","related_resource_ids":[")" + longId + R"("]})").toUtf8();

    for (const QByteArray& bad : {QByteArray(R"({"purpose":"procedure","at":"2026-08-05","related_resource_ids":[" a"]})"),
                                  QByteArray(R"({"purpose":"procedure","at":"2026-08-05","related_resource_ids":["a\u0007b"]})"),
                                  QByteArray(R"({"purpose":"procedure","at":"2026-08-05","related_resource_ids":["a\u007f"]})"),
                                  QByteArray(R"({"purpose":"procedure","at":"2026-08-05","related_resource_ids":[""]})"),
                                  QByteArray(R"({"purpose":"procedure","at":"2026-08-05","related_resource_ids":[1]})"),
                                  QByteArray(R"({"purpose":"procedure","at":"2026-08-05","related_resource_ids":null})"),
                                  QByteArray(R"({"purpose":"procedure","at":"2026-08-05","related_resource_ids":"a"})"),
                                  manyUtf8, longJson}) {
        const auto event = ConsentEvent::tryFromJson(JsonReader::read(bad).value);
        // A bad list does not reject the event: the consent itself is still read, and only its
        // links are marked invalid.
        ASSERT_TRUE(event) << bad.constData();
        EXPECT_FALSE(event->relatedResourceIdsAreValid()) << bad.constData();
        // An invalid list and an absent one both give no ids, so code that uses them must ask
        // relatedResourceIdsAreValid() first.
        EXPECT_TRUE(event->relatedResourceIds().isEmpty());
        // Invalid is written as null, and null is itself one of the invalid inputs above, so the
        // mark survives being stored and read again.
        EXPECT_TRUE(event->encode().endsWith(QStringLiteral(",\"related_resource_ids\":null}"))) << bad.constData();
    }
    // 128 bytes of UTF-8 are allowed, and an empty valid list writes no key.
    EXPECT_TRUE(ConsentEvent::normaliseRelatedIds({QString(64, QChar(0x00e9))}));
    // The limit counts UTF-8 bytes, not characters: U+00E9 takes two, so 64 of them make 128 and
    // 65 make 130.
    EXPECT_FALSE(ConsentEvent::normaliseRelatedIds({QString(65, QChar(0x00e9))}));
    const auto none = read(R"({"purpose":"procedure","at":"2026-08-05","related_resource_ids":[]})");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->relatedResourceIdsAreValid());
    EXPECT_FALSE(none->encode().contains(QStringLiteral("related_resource_ids")));
}

TEST(ConsentLedger, StandingIsTheLatestEventAndTiesGoToTheLaterOne)
{
    // Builds a minimal event at a whole number of seconds; the ledger test needs no ids or method.
    auto event = [](ConsentPurpose purpose, bool granted, std::int64_t seconds) {
        ConsentEvent e;
        e.purpose = purpose;
        e.purposeText = ConsentPurposes::wireName(purpose);
        e.granted = granted;
        e.at = Instant::fromMicros(seconds * 1'000'000);
        return e;
    };
    ConsentEvent unknown = event(ConsentPurpose::photography, true, 50);
    // With its purpose cleared this is an entry the program does not recognise. It is granted and
    // the latest of all, yet it must not count as consent to photography.
    unknown.purpose.reset();
    unknown.purposeText = QStringLiteral("Photography");
    // The messaging grant at 20 is listed before the refusal at 10, so position alone would give
    // the wrong answer. Both treatment events are at 30, and there the later one in the list, the
    // refusal, wins.
    const QMap<ConsentPurpose, ConsentStanding> standing = ConsentLedger::currentFor(
        {event(ConsentPurpose::messaging, true, 20), event(ConsentPurpose::messaging, false, 10),
         event(ConsentPurpose::treatment, true, 30), event(ConsentPurpose::treatment, false, 30), unknown});
    EXPECT_EQ(standing.size(), 2);
    EXPECT_TRUE(standing.value(ConsentPurpose::messaging).granted);
    EXPECT_FALSE(standing.value(ConsentPurpose::treatment).granted);
    EXPECT_FALSE(standing.contains(ConsentPurpose::photography));

    // An empty result means the withdrawal is allowed; otherwise the result holds the sentence
    // that explains the refusal.
    for (ConsentPurpose purpose : {ConsentPurpose::messaging, ConsentPurpose::photography, ConsentPurpose::procedure,
                                   ConsentPurpose::teleconsultation})
        EXPECT_FALSE(ConsentLedger::refusalToWithdraw(purpose));
    EXPECT_TRUE(ConsentLedger::refusalToWithdraw(ConsentPurpose::treatment)->startsWith(QStringLiteral("Treatment is recorded")));
    EXPECT_TRUE(ConsentLedger::refusalToWithdraw(ConsentPurpose::recordKeeping)->startsWith(QStringLiteral("The clinic is required")));
    EXPECT_EQ(ConsentPurposes::name(ConsentPurpose::recordKeeping), QStringLiteral("ConsentPurpose.recordKeeping"));
    // Parsing trims the text but does not ignore case, in line with how stored entries are read.
    EXPECT_FALSE(ConsentPurposes::tryParse(QStringLiteral("Messaging")));
    EXPECT_EQ(ConsentPurposes::tryParse(QStringLiteral(" record_keeping ")), ConsentPurpose::recordKeeping);
}

TEST(ConsentForm, SentencesNameTheProcedureAndSignaturesMustBeMeaningful)
{
    // A procedure that is blank after trimming selects the general sentence, so the form never
    // shows a gap where the name belongs.
    EXPECT_EQ(consentSentence(ConsentPurpose::procedure, QStringLiteral("   ")), QStringLiteral("I agree to the procedure explained to me."));
    EXPECT_EQ(consentSentence(ConsentPurpose::procedure, QStringLiteral("  Root canal treatment ")),
              QStringLiteral("I agree to the following procedure: Root canal treatment."));

    using S = CapturedSignature::Stroke;
    // A pad of zero width (the size is given as width, then height).
    const CapturedSignature none = CapturedSignature::fromCanvas({S{QPointF(10, 10), QPointF(50, 50)}}, 0, 200);
    // Points are stored as fractions of the pad, which a width of zero cannot give, so the strokes
    // are dropped.
    EXPECT_TRUE(none.isEmpty());
    EXPECT_FALSE(none.isMeaningful());
    // Strokes without points hold no ink, however many there are.
    EXPECT_TRUE(CapturedSignature({S{}, S{}}).isEmpty());

    // A pad 400 wide and 200 high.
    const CapturedSignature tap = CapturedSignature::fromCanvas({S{QPointF(5, 5)}}, 400, 200);
    // A single tap is ink, so the signature is not empty, but it does not count as signing. A
    // caller that accepts a signature needs isMeaningful(), not just isEmpty().
    EXPECT_FALSE(tap.isEmpty());
    EXPECT_FALSE(tap.isMeaningful());
    // Three points across the whole pad: not enough points.
    EXPECT_FALSE(CapturedSignature::fromCanvas({S{QPointF(0, 0), QPointF(200, 100), QPointF(400, 200)}}, 400, 200).isMeaningful());
    // Four points moving a twentieth of the width in all.
    EXPECT_TRUE(CapturedSignature::fromCanvas({S{QPointF(0, 0), QPointF(5, 0), QPointF(10, 0), QPointF(20, 0)}}, 400, 200)
                    .isMeaningful());
    // Again four points, but the movement adds up to 19 / 400 = 0.0475 of the width, just under
    // the 20 / 400 = 0.05 that was enough above.
    EXPECT_FALSE(CapturedSignature::fromCanvas({S{QPointF(0, 0), QPointF(5, 0), QPointF(10, 0), QPointF(19, 0)}}, 400, 200)
                     .isMeaningful());
    // Dragged outside the pad: clamped to its edge.
    const CapturedSignature outside = CapturedSignature::fromCanvas({S{QPointF(-20, 250), QPointF(900, -3)}}, 400, 200);
    // -20 / 400 is below 0 and becomes 0, 250 / 200 = 1.25 becomes 1, 900 / 400 = 2.25 becomes 1,
    // and -3 / 200 becomes 0. The points are kept at the edge, not dropped.
    EXPECT_EQ(outside.strokes().first(), (S{QPointF(0, 1), QPointF(1, 0)}));
}
