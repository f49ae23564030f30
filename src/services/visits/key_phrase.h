#pragma once

#include "runtime/json_value.h"

#include <QString>

// A key phrase: a short word (typed after ";" in a visit note) and the sentence that takes
// its place. The trigger is always in normalised form.
struct KeyPhrase {
    QString trigger;
    QString text;

    // Trimmed, lower-cased, every run of white space removed: " Gar gle " gives "gargle".
    static QString normaliseTrigger(const QString& typed);
    // "trigger": the text form of the value, normalised; "text": the text form, as stored;
    // each empty when absent.
    static KeyPhrase fromJson(const JsonObject& json);
    // {"trigger", "text"} in that order.
    JsonObject toJson() const;
    // A trigger left and a text that is not blank.
    bool isUsable() const;

    bool operator==(const KeyPhrase&) const = default;
};
