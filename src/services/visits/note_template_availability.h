#pragma once

#include "runtime/json_value.h"

#include <QString>

// For which kind of visit a note template is offered.
enum class NoteTemplateAvailability { all, general, dental };

namespace NoteTemplateAvailabilities {
QString wire(NoteTemplateAvailability availability);
// The availability whose wire text equals the value exactly; `all` for anything else,
// including a value that is not text.
NoteTemplateAvailability fromWire(const JsonValue& value);
NoteTemplateAvailability fromWire(const QString& text);
}  // namespace NoteTemplateAvailabilities
