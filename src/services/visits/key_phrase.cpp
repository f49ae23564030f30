/*
 * Converts a key phrase to and from its JSON object and tells whether it can be used; fromJson
 * gives the trigger the same normalisation that KeyPhrases::expand gives a typed word, so the two
 * compare equal.
 */
#include "services/visits/key_phrase.h"

#include "runtime/text_utils.h"
#include "utils/value_text.h"

QString KeyPhrase::normaliseTrigger(const QString& typed)
{
    const QString lower = TextUtils::trim(typed).toLower();
    QString out;
    out.reserve(lower.size());
    for (QChar c : lower)
        if (!TextUtils::isTrimmable(c.unicode()))
            out.append(c);
    return out;
}

KeyPhrase KeyPhrase::fromJson(const JsonObject& json)
{
    KeyPhrase phrase;
    if (const JsonValue* trigger = json.find(QStringLiteral("trigger")))
        phrase.trigger = normaliseTrigger(ValueText::of(*trigger));
    if (const JsonValue* text = json.find(QStringLiteral("text")))
        phrase.text = ValueText::of(*text);
    return phrase;
}

JsonObject KeyPhrase::toJson() const { return JsonObject{{QStringLiteral("trigger"), trigger}, {QStringLiteral("text"), text}}; }

// The text is trimmed for this test alone; toJson writes it with its own spacing.
bool KeyPhrase::isUsable() const { return !trigger.isEmpty() && !TextUtils::trim(text).isEmpty(); }
