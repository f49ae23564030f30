// The note template record: its stored JSON text byte for byte, the reading rules of stored
// texts that other builds or peers wrote, and how answers become note text.

#include "services/visits/note_template.h"
#include "services/visits/shipped_note_templates.h"

#include <gtest/gtest.h>

namespace {

// The extension URL that marks a quantity's unit. It has to match character for character: encode
// must write exactly this text, and on reading, an extension with another URL gives no unit.
const QString kUnit = QStringLiteral("http://hl7.org/fhir/StructureDefinition/questionnaire-unit");

// Wraps the raw JSON members of one question in a complete questionnaire, so the argument comes
// without outer braces and with its own commas. The group is "subjective" because a group with an
// unknown key is skipped and its question would never be read.
QString question(const QString& members) { return QStringLiteral("{\"resourceType\":\"Questionnaire\",\"id\":\"t\",\"title\":\"T\",\"item\":[{\"linkId\":\"subjective\",\"item\":[{") + members + QStringLiteral("}]}]}"); }

// Decodes a text made by question() and hands back its single prompt. A text that cannot be
// decoded is recorded as a failure and a default item is returned, so the caller's loop goes on to
// its next case.
NoteTemplateItem onlyItem(const QString& text)
{
    const auto t = NoteTemplate::tryDecode(text);
    // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile
    // in a function that returns an item. The check below therefore still has to guard the
    // dereference.
    EXPECT_TRUE(t.has_value()) << text.toStdString();
    if (!t || t->items().size() != 1)
        return {};
    return t->items().first();
}

}  // namespace

// Pins the stored form as one exact string, since key order and the absence of spaces are part of
// it. The group titles are not set here: encode derives "Objective" from the key "objective", and
// it adds the "group" type and the status itself.
TEST(NoteTemplateTest, EncodesTheQuestionnaireInItsKeyOrderCompactly)
{
    NoteTemplate t;
    t.id = QStringLiteral("anc");
    t.title = QStringLiteral("ANC");
    t.availabilityText = QStringLiteral("general");
    // The initialisers run in the order link id, text, type, options, unit. Empty options and an
    // empty unit leave their keys out of the JSON, so weight has no "answerOption" and lmp has
    // neither that nor "extension".
    NoteTemplateItem weight{QStringLiteral("weight"), QStringLiteral("Weight"), NoteTemplateFieldType::quantity, {}, QStringLiteral("kg")};
    // A multiple choice has no type name of its own in the JSON: it is written as "choice" with
    // "repeats":true, and the reader needs both to turn it back into multiChoice.
    NoteTemplateItem signs{QStringLiteral("signs"), QStringLiteral("Signs"), NoteTemplateFieldType::multiChoice,
                           {QStringLiteral("Pallor"), QStringLiteral("Oedema")}, {}};
    NoteTemplateItem lmp{QStringLiteral("lmp"), QStringLiteral("LMP"), NoteTemplateFieldType::date, {}, {}};
    // Objective stands before subjective here, so the expected text also shows that encode keeps
    // the order of the list and does not rearrange the groups into the usual SOAP order.
    t.sections = {{QStringLiteral("objective"), {weight, signs}}, {QStringLiteral("subjective"), {lmp}}};
    EXPECT_EQ(t.encode(),
              QStringLiteral("{\"resourceType\":\"Questionnaire\",\"id\":\"anc\",\"title\":\"ANC\",\"status\":\"active\","
                             "\"availability\":\"general\",\"item\":["
                             "{\"linkId\":\"objective\",\"text\":\"Objective\",\"type\":\"group\",\"item\":["
                             "{\"linkId\":\"weight\",\"text\":\"Weight\",\"type\":\"quantity\",\"extension\":[{\"url\":\"")
                  + kUnit
                  + QStringLiteral("\",\"valueCoding\":{\"code\":\"kg\"}}]},"
                                   "{\"linkId\":\"signs\",\"text\":\"Signs\",\"type\":\"choice\",\"repeats\":true,"
                                   "\"answerOption\":[{\"valueString\":\"Pallor\"},{\"valueString\":\"Oedema\"}]}]},"
                                   "{\"linkId\":\"subjective\",\"text\":\"Subjective\",\"type\":\"group\",\"item\":["
                                   "{\"linkId\":\"lmp\",\"text\":\"LMP\",\"type\":\"date\"}]}]}"));
    // Read back it is the same template (never shipped); without availability the key is absent.
    EXPECT_EQ(NoteTemplate::tryDecode(t.encode()), t);
    t.availabilityText.reset();
    // With no sections the "item" key stays as an empty array; unlike availability, it is not left
    // out.
    t.sections.clear();
    EXPECT_EQ(t.encode(), QStringLiteral("{\"resourceType\":\"Questionnaire\",\"id\":\"anc\",\"title\":\"ANC\",\"status\":\"active\",\"item\":[]}"));
}

TEST(NoteTemplateTest, EveryShippedTemplateSurvivesItsStoredForm)
{
    for (const NoteTemplate& shipped : ShippedNoteTemplates::all()) {
        auto back = NoteTemplate::tryDecode(shipped.encode());
        // Fatal, because the lines below dereference the optional.
        ASSERT_TRUE(back.has_value()) << shipped.id.toStdString();
        EXPECT_FALSE(back->shipped);
        // The stored text does not carry the shipped flag, so every decoded template starts with
        // false. Setting it by hand lets the comparison of whole records cover the remaining
        // fields.
        back->shipped = true;
        EXPECT_EQ(*back, shipped) << shipped.id.toStdString();
    }
}

// A container of the wrong JSON type ("item", "answerOption" or "extension") makes the whole text
// unreadable, not just the question that holds it. Stray elements inside a well-formed array are
// treated differently: they are skipped, as the next test shows.
TEST(NoteTemplateTest, UnreadableTextsGiveNothing)
{
    // The inner errors sit in a "plan" group because only a recognised key gets its items read.
    // Under the key "x" the same kind of error would go unnoticed, as the check after the loop
    // shows.
    const char* const cases[] = {
        "",
        "not json",
        "[]",
        "\"text\"",
        "{}",                                                              // empty id
        "{\"id\":\"a\"}",                                                  // empty title
        "{\"id\":\"\",\"title\":\"T\"}",
        "{\"id\":\"a\",\"title\":\"T\",\"item\":{}}",                       // item an object
        "{\"id\":\"a\",\"title\":\"T\",\"item\":[{\"linkId\":\"plan\",\"item\":\"x\"}]}",
        "{\"id\":\"a\",\"title\":\"T\",\"item\":[{\"linkId\":\"plan\",\"item\":[{\"answerOption\":{}}]}]}",
        "{\"id\":\"a\",\"title\":\"T\",\"item\":[{\"linkId\":\"plan\",\"item\":[{\"extension\":3}]}]}",
        "{\"id\":\"a\",\"title\":\"T\"",                                   // truncated
    };
    for (const char* text : cases)
        EXPECT_FALSE(NoteTemplate::tryDecode(QString::fromUtf8(text)).has_value()) << text;
    // A group of another key may hold anything: it is skipped before its items are read.
    EXPECT_TRUE(NoteTemplate::tryDecode(QStringLiteral("{\"id\":\"a\",\"title\":\"T\",\"item\":[{\"linkId\":\"x\",\"item\":7}]}")));
}

// Of the five entries, the number 3 is no object and "Subjective" differs in case, so both are
// dropped. What remains is plan, objective, plan: the order is kept and the repeated key stays a
// section of its own instead of being merged into the first.
TEST(NoteTemplateTest, GroupsAreTheFourSoapKeysExactlyInTheirStoredOrder)
{
    const auto t = NoteTemplate::tryDecode(QStringLiteral(
        "{\"id\":7,\"title\":\"T\",\"item\":[3,{\"linkId\":\"Subjective\",\"item\":[{\"linkId\":\"a\"}]},"
        "{\"linkId\":\"plan\",\"item\":[{\"linkId\":\"p\"},\"skipped\"]},{\"linkId\":\"objective\"},"
        "{\"linkId\":\"plan\",\"item\":[{\"linkId\":\"q\"}]}]}"));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->id, QStringLiteral("7"));  // the text form of a number
    QStringList keys;
    for (const auto& s : t->sections)
        keys.append(s.linkId);
    EXPECT_EQ(keys, (QStringList{QStringLiteral("plan"), QStringLiteral("objective"), QStringLiteral("plan")}));
    // The first plan group held a question and a bare string; the string is dropped and only the
    // question with link id "p" counts.
    EXPECT_EQ(t->sections[0].items.size(), 1);
    // A group without an "item" key is kept with an empty list, whereas an "item" of the wrong
    // type rejects the whole text.
    EXPECT_TRUE(t->sections[1].items.isEmpty());
}

// Type names match by exact case, so "Date" is not a date and falls back to text like any other
// unmapped name. Several names share one field type: "decimal", "integer" and "quantity" all read
// as quantity, and "dateTime" reads as date.
TEST(NoteTemplateTest, QuestionsReadByTheTypeTable)
{
    struct Case {
        const char* members;
        NoteTemplateFieldType type;
        // Options are expected whatever the type. In the open-choice row, "X" is taken, the
        // valueCoding entry has no valueString and is dropped, the number 5 becomes the text "5",
        // and the bare string "Z" is no object and is dropped, leaving X and 5.
        QStringList options;
        // Qt treats a null QString and an empty one as equal, so {} matches both a missing unit
        // and one read as empty text.
        QString unit;
    };
    const QString unitExt = QStringLiteral("\"extension\":[{\"url\":\"") + kUnit + QStringLiteral("\",\"valueCoding\":{\"code\":\"kg\"}}");
    // "repeats" counts only as the JSON boolean true and only on a choice: the string "true" and
    // the number 1 leave a single choice, and on a "string" question it changes nothing.
    const Case cases[] = {
        {"\"linkId\":\"a\"", NoteTemplateFieldType::text, {}, {}},
        {"\"linkId\":\"a\",\"type\":\"string\"", NoteTemplateFieldType::text, {}, {}},
        {"\"linkId\":\"a\",\"type\":\"choice\"", NoteTemplateFieldType::choice, {}, {}},
        {"\"linkId\":\"a\",\"type\":\"choice\",\"repeats\":true", NoteTemplateFieldType::multiChoice, {}, {}},
        {"\"linkId\":\"a\",\"type\":\"choice\",\"repeats\":\"true\"", NoteTemplateFieldType::choice, {}, {}},
        {"\"linkId\":\"a\",\"type\":\"choice\",\"repeats\":1", NoteTemplateFieldType::choice, {}, {}},
        {"\"linkId\":\"a\",\"type\":\"string\",\"repeats\":true", NoteTemplateFieldType::text, {}, {}},
        {"\"linkId\":\"a\",\"type\":\"decimal\"", NoteTemplateFieldType::quantity, {}, {}},
        {"\"linkId\":\"a\",\"type\":\"integer\"", NoteTemplateFieldType::quantity, {}, {}},
        {"\"linkId\":\"a\",\"type\":\"dateTime\"", NoteTemplateFieldType::date, {}, {}},
        {"\"linkId\":\"a\",\"type\":\"Date\"", NoteTemplateFieldType::text, {}, {}},
        // An unmapped FHIR type keeps its options (the fill screen shows none).
        {"\"linkId\":\"a\",\"type\":\"open-choice\",\"answerOption\":[{\"valueString\":\"X\"},{\"valueCoding\":{\"code\":\"Y\"}},"
         "{\"valueString\":5},\"Z\"]",
         NoteTemplateFieldType::text, {QStringLiteral("X"), QStringLiteral("5")}, {}},
        // A nested group is a text prompt; what is inside it is not read.
        {"\"linkId\":\"g\",\"type\":\"group\",\"item\":[{\"linkId\":\"inner\"}]", NoteTemplateFieldType::text, {}, {}},
        // The last unit extension wins; another URL and a valueCoding that is no object are ignored.
        {"\"linkId\":\"a\",\"type\":\"quantity\",\"extension\":[{\"url\":\"http://example.org/unit\",\"valueCoding\":{\"code\":\"x\"}},"
         "{\"url\":\"http://hl7.org/fhir/StructureDefinition/questionnaire-unit\",\"valueCoding\":{\"code\":\"cm\"}},"
         "{\"url\":\"http://hl7.org/fhir/StructureDefinition/questionnaire-unit\",\"valueCoding\":{\"code\":\"kg\"}},"
         "{\"url\":\"http://hl7.org/fhir/StructureDefinition/questionnaire-unit\",\"valueCoding\":\"mm\"}]",
         NoteTemplateFieldType::quantity, {}, QStringLiteral("kg")},
        {"\"linkId\":\"a\",\"type\":\"quantity\",\"extension\":[{\"url\":\"http://hl7.org/fhir/StructureDefinition/questionnaire-unit\","
         "\"valueCoding\":{}}]",
         NoteTemplateFieldType::quantity, {}, {}},
    };
    // Each row is decoded on its own, and its members are streamed into every check, so a failure
    // names the row that caused it.
    for (const Case& c : cases) {
        const NoteTemplateItem item = onlyItem(question(QString::fromUtf8(c.members)));
        EXPECT_EQ(item.type, c.type) << c.members;
        EXPECT_EQ(item.options, c.options) << c.members;
        EXPECT_EQ(item.unit, c.unit) << c.members;
    }
    // Written back, an open-choice is a "string" that still carries its options; a nested group
    // keeps its own linkId and text only.
    const auto open = NoteTemplate::tryDecode(question(QStringLiteral("\"linkId\":\"a\",\"text\":\"A\",\"type\":\"open-choice\","
                                                                      "\"answerOption\":[{\"valueString\":\"X\"}],\"code\":[1]")));
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->encode().contains(
        QStringLiteral("{\"linkId\":\"a\",\"text\":\"A\",\"type\":\"string\",\"answerOption\":[{\"valueString\":\"X\"}]}")));
    // Encoding writes only what the record holds, so the question's own "code":[1] is lost in the
    // round trip. The bare word is enough to search for because this question has no unit, whose
    // extension would also contain a "code" key.
    EXPECT_FALSE(open->encode().contains(QStringLiteral("code")));
}

TEST(NoteTemplateTest, AvailabilityKeepsTheStoredTextAndCountsUnknownAsAll)
{
    // The value is pasted in as raw JSON, so the caller supplies the quotes: "\"dental\"" is a
    // string, while "2" is a number.
    const auto with = [](const char* value) {
        return NoteTemplate::tryDecode(QStringLiteral("{\"id\":\"a\",\"title\":\"T\",\"availability\":") + QString::fromUtf8(value)
                                       + u'}');
    };
    const auto dental = with("\"dental\"");
    ASSERT_TRUE(dental);
    EXPECT_EQ(dental->availability(), NoteTemplateAvailability::dental);
    EXPECT_FALSE(dental->isAvailableInGeneral());

    const auto capital = with("\"Dental\"");
    ASSERT_TRUE(capital);
    // The stored text and the enum value are kept apart. An unknown word counts as available
    // everywhere, yet encode writes the text and not the enum, so a value this code does not know
    // survives being read and saved again.
    EXPECT_EQ(capital->availabilityText, QStringLiteral("Dental"));
    EXPECT_EQ(capital->availability(), NoteTemplateAvailability::all);
    EXPECT_TRUE(capital->isAvailableInGeneral());
    EXPECT_TRUE(capital->encode().contains(QStringLiteral("\"availability\":\"Dental\"")));

    const auto number = with("2");
    ASSERT_TRUE(number);
    // A number is not converted to text here, unlike the id, where 7 reads as "7"; the value is
    // dropped and the key disappears on the next encode.
    EXPECT_FALSE(number->availabilityText.has_value());
    EXPECT_FALSE(number->encode().contains(QStringLiteral("availability")));

    EXPECT_EQ(NoteTemplateAvailabilities::fromWire(JsonValue(1)), NoteTemplateAvailability::all);
    EXPECT_EQ(NoteTemplateAvailabilities::fromWire(QStringLiteral("general")), NoteTemplateAvailability::general);
}

TEST(NoteTemplateTest, ComposeWritesOneLinePerAnsweredPrompt)
{
    NoteTemplate t;
    t.id = QStringLiteral("t");
    t.title = QStringLiteral("T");
    NoteTemplateItem weight{QStringLiteral("weight"), QStringLiteral("Weight"), NoteTemplateFieldType::quantity, {}, QStringLiteral("kg")};
    // This prompt has no text, so its line starts with the answer itself: "5 cm", without a colon
    // in front.
    NoteTemplateItem bare{QStringLiteral("bare"), QString(), NoteTemplateFieldType::quantity, {}, QStringLiteral("cm")};
    NoteTemplateItem onset{QStringLiteral("onset"), QStringLiteral("Onset"), NoteTemplateFieldType::choice,
                           {QStringLiteral("Sudden")}, {}};
    NoteTemplateItem signs{QStringLiteral("signs"), QStringLiteral("Signs"), NoteTemplateFieldType::multiChoice, {}, {}};
    NoteTemplateItem note{QStringLiteral("note"), QStringLiteral("Note"), NoteTemplateFieldType::text, {}, {}};
    // The note prompt stands in two sections with different keys. Answers are looked up by link
    // id, so one answer to "note" fills both subjective and plan, as the last check expects.
    t.sections = {{QStringLiteral("objective"), {weight, bare, signs}}, {QStringLiteral("subjective"), {onset, note}},
                  {QStringLiteral("plan"), {note}}};
    using A = NoteTemplate::Answer;

    EXPECT_TRUE(t.compose({}).isEmpty());
    // Blank text counts as no answer, and so does a list holding nothing but blank entries. The
    // section then has no lines and its key is left out of the map, rather than being present with
    // an empty text.
    EXPECT_TRUE(t.compose({{QStringLiteral("weight"), A(QStringLiteral("  "))},
                           {QStringLiteral("signs"), A(QStringList{QStringLiteral(" "), QString()})}})
                    .isEmpty());

    // Answers are trimmed before use: " 12.5 " with the unit kg gives "Weight: 12.5 kg", and the
    // signs lose their empty entry and join as "Pallor, Oedema". The link id "unknown" matches no
    // prompt and is ignored, and plan is absent because its only prompt has no answer.
    const QMap<QString, QString> out = t.compose({{QStringLiteral("weight"), A(QStringLiteral(" 12.5 "))},
                                                  {QStringLiteral("bare"), A(QStringLiteral("5"))},
                                                  {QStringLiteral("signs"), A(QStringList{QStringLiteral(" Pallor"), QString(),
                                                                                          QStringLiteral("Oedema ")})},
                                                  {QStringLiteral("onset"), A(QStringLiteral("Sudden"))},
                                                  {QStringLiteral("unknown"), A(QStringLiteral("x"))}});
    EXPECT_EQ(out, (QMap<QString, QString>{{QStringLiteral("objective"), QStringLiteral("Weight: 12.5 kg\n5 cm\nSigns: Pallor, Oedema")},
                                           {QStringLiteral("subjective"), QStringLiteral("Onset: Sudden")}}));
    // Two sections of one key: the later one's text replaces the earlier one's.
    EXPECT_EQ(t.compose({{QStringLiteral("note"), A(QStringLiteral("Rest"))}}),
              (QMap<QString, QString>{{QStringLiteral("subjective"), QStringLiteral("Note: Rest")},
                                      {QStringLiteral("plan"), QStringLiteral("Note: Rest")}}));
}

// The existing text loses only its trailing whitespace, while the addition is trimmed at both ends
// and follows after one newline. So "  Fever 3 days \n\n" with "\nCough\n" becomes "  Fever 3
// days\nCough": the leading indent stays. A blank existing text adds no newline in front.
TEST(NoteTemplateTest, MergeAppendsOneTrimmedBlock)
{
    struct Case {
        QString existing;
        QString addition;
        QString expected;
    };
    const Case cases[] = {
        {QStringLiteral("Fever\n\n  "), QStringLiteral(" \n\t "), QStringLiteral("Fever\n\n  ")},  // blank addition: unchanged
        {QString(), QStringLiteral("  Weight: 12 kg \n"), QStringLiteral("Weight: 12 kg")},
        {QStringLiteral(" \n "), QStringLiteral("Cough"), QStringLiteral("Cough")},
        {QStringLiteral("  Fever 3 days \n\n"), QStringLiteral("\nCough\n"), QStringLiteral("  Fever 3 days\nCough")},
        {QStringLiteral("a"), QStringLiteral("b\nc"), QStringLiteral("a\nb\nc")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NoteTemplate::merge(c.existing, c.addition), c.expected) << c.existing.toStdString();
}
