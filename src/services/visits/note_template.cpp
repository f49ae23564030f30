/*
 * Turns note templates into Questionnaire-shaped JSON and back, and turns the answers of a filled
 * template into note text. Reading goes from tryDecode through NoteTemplate::fromJson to
 * NoteTemplateItem::fromJson, and a FormatError thrown at any depth ends in tryDecode as "no
 * template". Writing takes the same path in reverse through encode and the two toJson methods.
 * compose builds one block of lines per section, and merge appends such a block to what a note box
 * already holds.
 */
#include "services/visits/note_template.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "utils/value_text.h"

const QString NoteTemplateItem::kUnitExtensionUrl = QStringLiteral("http://hl7.org/fhir/StructureDefinition/questionnaire-unit");

namespace {

// An absent key and an empty value both come back as an empty string, so callers cannot tell them
// apart.
QString textOf(const JsonObject& o, const QString& key)
{
    const JsonValue* v = o.find(key);
    return v ? ValueText::of(*v) : QString();
}

// The list under `key`: none when absent; FormatError when it is not a list.
const JsonArray* listOf(const JsonObject& o, const QString& key)
{
    const JsonValue* v = o.find(key);
    if (!v)
        return nullptr;
    if (!v->isArray())
        throw FormatError(QStringLiteral("note_template_list_expected"));
    return v->arrayPtr();
}

// Several stored types fold into one field type, so a template that is read and saved again may
// change its wire text: "decimal" is written back as "quantity" and "dateTime" as "date". A type
// not listed here reads as a text prompt instead of failing the template.
NoteTemplateFieldType readType(const QString& type, const JsonValue* repeats)
{
    // Both choice types share the wire text "choice"; a boolean true under "repeats" is what tells
    // them apart. A "repeats" holding the text "true" still gives a single choice.
    if (type == QLatin1String("choice"))
        return repeats && repeats->isBool() && repeats->toBool() ? NoteTemplateFieldType::multiChoice
                                                                  : NoteTemplateFieldType::choice;
    if (type == QLatin1String("quantity") || type == QLatin1String("decimal") || type == QLatin1String("integer"))
        return NoteTemplateFieldType::quantity;
    if (type == QLatin1String("date") || type == QLatin1String("dateTime"))
        return NoteTemplateFieldType::date;
    return NoteTemplateFieldType::text;
}

// Cuts the end only, so merge keeps any indentation at the start of a note box.
QString trimRight(const QString& text)
{
    qsizetype end = text.size();
    while (end > 0 && TextUtils::isTrimmable(text.at(end - 1).unicode()))
        --end;
    return text.left(end);
}

}  // namespace

// --- prompts

QString NoteTemplateItem::wireType(NoteTemplateFieldType type)
{
    switch (type) {
    case NoteTemplateFieldType::text: return QStringLiteral("string");
    case NoteTemplateFieldType::choice:
    case NoteTemplateFieldType::multiChoice: return QStringLiteral("choice");
    case NoteTemplateFieldType::quantity: return QStringLiteral("quantity");
    case NoteTemplateFieldType::date: return QStringLiteral("date");
    }
    // Reached only for a value outside the enumerators; the switch has no default, which lets a
    // compiler warn when a new enumerator is not handled.
    return QStringLiteral("string");
}

NoteTemplateItem NoteTemplateItem::fromJson(const JsonObject& json)
{
    NoteTemplateItem item;
    item.linkId = textOf(json, QStringLiteral("linkId"));
    item.text = textOf(json, QStringLiteral("text"));
    const JsonValue* type = json.find(QStringLiteral("type"));
    // A question without a type is treated as "string" and so becomes a text prompt.
    item.type = readType(type ? ValueText::of(*type) : QStringLiteral("string"), json.find(QStringLiteral("repeats")));
    if (const JsonArray* options = listOf(json, QStringLiteral("answerOption"))) {
        for (const JsonValue& entry : *options) {
            const JsonObject* option = entry.objectPtr();
            if (!option)
                continue;
            // An option of another value kind, one without "valueString", is left out without an
            // error.
            if (const JsonValue* value = option->find(QStringLiteral("valueString")))
                item.options.append(ValueText::of(*value));
        }
    }
    if (const JsonArray* extensions = listOf(json, QStringLiteral("extension"))) {
        for (const JsonValue& entry : *extensions) {
            const JsonObject* extension = entry.objectPtr();
            // Other extensions are passed over and are not kept, so they are gone once the
            // template is saved again.
            if (!extension || textOf(*extension, QStringLiteral("url")) != kUnitExtensionUrl)
                continue;
            const JsonValue* coding = extension->find(QStringLiteral("valueCoding"));
            if (!coding || !coding->isObject())
                continue;
            // With several unit extensions the last one that has a coding object decides the unit.
            item.unit = textOf(coding->toObject(), QStringLiteral("code"));
        }
    }
    return item;
}

JsonObject NoteTemplateItem::toJson() const
{
    JsonObject o;
    o.insert(QStringLiteral("linkId"), linkId);
    o.insert(QStringLiteral("text"), text);
    o.insert(QStringLiteral("type"), wireType(type));
    // Without this flag a multiChoice prompt would read back as a single choice, since wireType
    // gives both the same text.
    if (type == NoteTemplateFieldType::multiChoice)
        o.insert(QStringLiteral("repeats"), true);
    if (!options.isEmpty()) {
        JsonArray list;
        list.reserve(options.size());
        for (const QString& option : options)
            list.append(JsonObject{{QStringLiteral("valueString"), option}});
        o.insert(QStringLiteral("answerOption"), std::move(list));
    }
    if (!unit.isEmpty()) {
        JsonObject coding{{QStringLiteral("code"), unit}};
        o.insert(QStringLiteral("extension"),
                 JsonArray{JsonObject{{QStringLiteral("url"), kUnitExtensionUrl}, {QStringLiteral("valueCoding"), coding}}});
    }
    return o;
}

// --- templates

const QStringList& NoteTemplate::soapKeys()
{
    // fromJson uses this list as its filter, so a group whose key is not here is dropped on
    // reading.
    static const QStringList keys{QStringLiteral("subjective"), QStringLiteral("objective"), QStringLiteral("assessment"),
                                  QStringLiteral("plan")};
    return keys;
}

QString NoteTemplate::sectionLabel(const QString& key)
{
    if (key == QLatin1String("subjective"))
        return QStringLiteral("Subjective");
    if (key == QLatin1String("objective"))
        return QStringLiteral("Objective");
    if (key == QLatin1String("assessment"))
        return QStringLiteral("Assessment");
    if (key == QLatin1String("plan"))
        return QStringLiteral("Plan");
    return key;
}

QList<NoteTemplateItem> NoteTemplate::items() const
{
    QList<NoteTemplateItem> all;
    for (const NoteTemplateSection& section : sections)
        all.append(section.items);
    return all;
}

NoteTemplateAvailability NoteTemplate::availability() const
{
    // An absent text and an unknown one both count as `all`, but an unknown text stays in
    // availabilityText and toJson writes it back unchanged.
    return availabilityText ? NoteTemplateAvailabilities::fromWire(*availabilityText) : NoteTemplateAvailability::all;
}

// Both `all` and `general` pass; a template is held back only when its text is exactly "dental".
bool NoteTemplate::isAvailableInGeneral() const { return availability() != NoteTemplateAvailability::dental; }

NoteTemplate NoteTemplate::fromJson(const JsonObject& json)
{
    NoteTemplate t;
    t.id = textOf(json, QStringLiteral("id"));
    t.title = textOf(json, QStringLiteral("title"));
    // A value that is not text is treated as absent, so it is not written back either.
    if (const JsonValue* availability = json.find(QStringLiteral("availability")); availability && availability->isString())
        t.availabilityText = availability->toString();
    // A template without "item" is still valid and simply has no sections.
    const JsonArray* groups = listOf(json, QStringLiteral("item"));
    if (!groups)
        return t;
    for (const JsonValue& entry : *groups) {
        const JsonObject* group = entry.objectPtr();
        if (!group)
            continue;
        const QString key = textOf(*group, QStringLiteral("linkId"));
        // Keys are matched exactly, so "Plan" is not taken for "plan". Sections keep their stored
        // order and are not sorted into SOAP order.
        if (!soapKeys().contains(key))
            continue;
        NoteTemplateSection section;
        section.linkId = key;
        if (const JsonArray* questions = listOf(*group, QStringLiteral("item"))) {
            for (const JsonValue& question : *questions)
                if (const JsonObject* q = question.objectPtr())
                    section.items.append(NoteTemplateItem::fromJson(*q));
        }
        t.sections.append(std::move(section));
    }
    return t;
}

JsonObject NoteTemplate::toJson() const
{
    // The `shipped` flag is not written, so a shipped template that is saved and read back has it
    // false and no longer compares equal to the original.
    JsonObject o;
    o.insert(QStringLiteral("resourceType"), QStringLiteral("Questionnaire"));
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("title"), title);
    o.insert(QStringLiteral("status"), QStringLiteral("active"));
    if (availabilityText)
        o.insert(QStringLiteral("availability"), *availabilityText);
    JsonArray groups;
    groups.reserve(sections.size());
    for (const NoteTemplateSection& section : sections) {
        JsonArray questions;
        questions.reserve(section.items.size());
        for (const NoteTemplateItem& item : section.items)
            questions.append(item.toJson());
        // The group's text is derived from its key on each write; fromJson does not read it, so an
        // edited label in stored JSON has no effect.
        groups.append(JsonObject{{QStringLiteral("linkId"), section.linkId},
                                 {QStringLiteral("text"), sectionLabel(section.linkId)},
                                 {QStringLiteral("type"), QStringLiteral("group")},
                                 {QStringLiteral("item"), std::move(questions)}});
    }
    o.insert(QStringLiteral("item"), std::move(groups));
    return o;
}

QString NoteTemplate::encode() const { return QString::fromUtf8(JsonWriter::write(toJson())); }

std::optional<NoteTemplate> NoteTemplate::tryDecode(const QString& text)
{
    const JsonReader::Result read = JsonReader::read(text.toUtf8());
    if (!read.ok() || !read.value.isObject())
        return std::nullopt;
    try {
        NoteTemplate t = fromJson(read.value.toObject());
        // The id is needed because NoteTemplateStore matches it against the setting key.
        if (t.id.isEmpty() || t.title.isEmpty())
            return std::nullopt;
        return t;
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

QMap<QString, QString> NoteTemplate::compose(const QMap<QString, Answer>& answers) const
{
    QMap<QString, QString> out;
    for (const NoteTemplateSection& section : sections) {
        QStringList lines;
        for (const NoteTemplateItem& item : section.items) {
            // Answers of all sections share one map, so a linkId must be unique within the whole
            // template, or two prompts would show the same answer. Answers whose key matches no
            // prompt are ignored.
            const auto found = answers.constFind(item.linkId);
            if (found == answers.constEnd())
                continue;
            QString answer;
            // The form of the answer decides here, not the type of the prompt. Picks of " a ", ""
            // and "b" give "a, b"; they are not compared with the prompt's options.
            if (const QStringList* picked = std::get_if<QStringList>(&*found)) {
                QStringList kept;
                for (const QString& element : *picked)
                    if (const QString t = TextUtils::trim(element); !t.isEmpty())
                        kept.append(t);
                answer = kept.join(QStringLiteral(", "));
            } else {
                answer = TextUtils::trim(std::get<QString>(*found));
            }
            // This test must come before the label and unit are added, or an unanswered prompt
            // would leave a line with nothing but those.
            if (answer.isEmpty())
                continue;
            // Label "Weight", unit "kg" and answer " 12 " give "Weight: 12 kg"; without a label
            // the line is "12 kg".
            QString line = item.text.isEmpty() ? answer : item.text + QStringLiteral(": ") + answer;
            if (!item.unit.isEmpty())
                line += u' ' + item.unit;
            lines.append(line);
        }
        if (!lines.isEmpty())
            out.insert(section.linkId, lines.join(u'\n'));
    }
    return out;
}

QString NoteTemplate::merge(const QString& existing, const QString& addition)
{
    const QString added = TextUtils::trim(addition);
    if (added.isEmpty())
        return existing;
    // An existing "Cough" followed by two line feeds, merged with " Fever ", gives "Cough", one
    // line feed and "Fever".
    const QString kept = trimRight(existing);
    if (kept.isEmpty())
        return added;
    return kept + u'\n' + added;
}
