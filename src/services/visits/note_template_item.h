#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <QStringList>

// How a prompt of a note template is answered. The screens switch on the position (0 to 4).
enum class NoteTemplateFieldType { text, choice, multiChoice, quantity, date };

// One prompt of a note template: its key (also the key of its answer), the prompt text, the
// way it is answered, its options (shown for the two choice types) and its unit.
struct NoteTemplateItem {
    // The canonical URL of the FHIR standard extension for the unit of a question.
    static const QString kUnitExtensionUrl;

    QString linkId;
    QString text;
    NoteTemplateFieldType type = NoteTemplateFieldType::text;
    QStringList options;
    QString unit;

    // A prompt from a question object; FormatError when "answerOption" or "extension" holds
    // something other than a list.
    static NoteTemplateItem fromJson(const JsonObject& json);
    // The question object: linkId, text, type, repeats (multiChoice only), answerOption (when
    // there are options), extension (when there is a unit), in that order.
    JsonObject toJson() const;
    // The "type" written for a field type, and the field type a stored "type" reads as.
    static QString wireType(NoteTemplateFieldType type);

    bool operator==(const NoteTemplateItem&) const = default;
};
