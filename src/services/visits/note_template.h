#pragma once

#include "runtime/json_value.h"
#include "services/visits/note_template_availability.h"
#include "services/visits/note_template_section.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

// A note template: a prompt sheet laid out along the four SOAP sections of a visit note, kept
// as a shared setting in a JSON text shaped after the FHIR Questionnaire resource. Immutable
// values; nothing here touches storage or screens.
struct NoteTemplate {
    // An answer of a fill: a text (text, quantity, date and choice prompts) or the picked
    // options (multiChoice prompts).
    using Answer = std::variant<QString, QStringList>;

    QString id;
    QString title;
    QList<NoteTemplateSection> sections;
    // The wire text exactly as stored; absent means `all`. An unknown text stays unchanged.
    std::optional<QString> availabilityText;
    bool shipped = false;

    // The section keys in SOAP order, and their labels ("Subjective", ...; any other key as it is).
    static const QStringList& soapKeys();
    static QString sectionLabel(const QString& key);

    // Every prompt of every section, section by section.
    QList<NoteTemplateItem> items() const;
    NoteTemplateAvailability availability() const;
    bool isAvailableInGeneral() const;

    // A template from a decoded object; FormatError when "item" (of the template or of a group),
    // "answerOption" or "extension" holds something other than a list. Never shipped.
    static NoteTemplate fromJson(const JsonObject& json);
    JsonObject toJson() const;
    // The compact JSON text of toJson.
    QString encode() const;
    // The template of a stored text, or none when the text is not a JSON object, cannot be
    // read, or has an empty id or title. Never throws.
    static std::optional<NoteTemplate> tryDecode(const QString& text);

    // The note text of each section for the answers keyed by prompt linkId; sections without a
    // line are left out, so the result may be empty.
    QMap<QString, QString> compose(const QMap<QString, Answer>& answers) const;
    // A note box after appending a block: a blank addition leaves the box as it is; an empty
    // or blank box becomes the trimmed addition; otherwise the box loses its trailing white
    // space and gains a line feed and the trimmed addition.
    static QString merge(const QString& existing, const QString& addition);

    bool operator==(const NoteTemplate&) const = default;
};
