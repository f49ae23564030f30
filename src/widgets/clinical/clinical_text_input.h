#pragma once

#include <QString>

#include <functional>
#include <optional>

// The value of a text input with its cursor, as input formatters see it.
struct TextEditingValue {
    QString text;
    int cursor = 0;
    bool operator==(const TextEditingValue&) const = default;
};

// Rewrites an edit: given the value before and the value the user's edit would give,
// returns the value to keep (the date slash formatter inserts slashes; a length limit
// refuses what is too long).
using ClinicalInputFormatter = std::function<TextEditingValue(const TextEditingValue& before, const TextEditingValue& after)>;

// A form validator: the message to show, or nothing when the text is acceptable.
using ClinicalValidator = std::function<std::optional<QString>(const QString& text)>;

enum class ClinicalKeyboardType { text, number, phone, multiline, email, url, datetime };
enum class ClinicalInputAction { unspecified, next, done, search, send, newline };
