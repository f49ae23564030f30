/*
 * Maps each availability to its wire text and back, reading whatever it does not recognise as
 * `all`.
 */
#include "services/visits/note_template_availability.h"

QString NoteTemplateAvailabilities::wire(NoteTemplateAvailability availability)
{
    switch (availability) {
    case NoteTemplateAvailability::all: return QStringLiteral("all");
    case NoteTemplateAvailability::general: return QStringLiteral("general");
    case NoteTemplateAvailability::dental: return QStringLiteral("dental");
    }
    return QStringLiteral("all");
}

NoteTemplateAvailability NoteTemplateAvailabilities::fromWire(const QString& text)
{
    // Searching through wire() keeps the texts in one switch. A new enumerator must also join this
    // list, or its own text would read back as `all`. Case counts: "Dental" is not "dental".
    for (NoteTemplateAvailability a : {NoteTemplateAvailability::all, NoteTemplateAvailability::general,
                                       NoteTemplateAvailability::dental})
        if (wire(a) == text)
            return a;
    return NoteTemplateAvailability::all;
}

NoteTemplateAvailability NoteTemplateAvailabilities::fromWire(const JsonValue& value)
{
    const QString* text = value.stringPtr();
    return text ? fromWire(*text) : NoteTemplateAvailability::all;
}
