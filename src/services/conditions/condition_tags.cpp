/*
 * Decides when two tag spellings are the same tag and turns the stored setting into a usable tag
 * list. Reading the setting parses its JSON, removes blanks and repeats by normal form, and falls
 * back to the shipped list whenever nothing usable is left.
 */
#include "services/conditions/condition_tags.h"

#include "runtime/json_reader.h"

#include <QSet>

const QString ConditionTags::kSettingKey = QStringLiteral("template_condition_tags");

// For example, "  Chronic   Kidney Disease " becomes "chronic kidney disease". The result is for
// comparing; lists keep the spelling as typed.
QString ConditionTags::normalise(const QString& tag)
{
    return tag.trimmed().toLower().simplified();
}

const QStringList& ConditionTags::shipped()
{
    static const QStringList tags{
        QStringLiteral("Diabetes"),
        QStringLiteral("Hypertension"),
        QStringLiteral("Ischaemic heart disease"),
        QStringLiteral("Asthma"),
        QStringLiteral("COPD"),
        QStringLiteral("Hypothyroidism"),
        QStringLiteral("Hyperthyroidism"),
        QStringLiteral("Chronic kidney disease"),
        QStringLiteral("Dyslipidaemia"),
        QStringLiteral("Obesity"),
        QStringLiteral("Anaemia"),
        QStringLiteral("Tuberculosis"),
        QStringLiteral("Epilepsy"),
        QStringLiteral("Depression or anxiety"),
        QStringLiteral("Osteoarthritis"),
        QStringLiteral("Rheumatoid arthritis"),
        QStringLiteral("Chronic liver disease"),
        QStringLiteral("Stroke"),
        QStringLiteral("Cancer"),
        QStringLiteral("Pregnancy"),
    };
    return tags;
}

// The normal form decides equality, but the output is only trimmed: "Asthma", " asthma " and ""
// give just "Asthma".
QStringList ConditionTags::distinct(const QStringList& tags)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString& tag : tags) {
        const QString key = normalise(tag);
        if (key.isEmpty() || seen.contains(key))
            continue;
        seen.insert(key);
        out.append(tag.trimmed());
    }
    return out;
}

QStringList ConditionTags::fromSetting(const std::optional<QString>& value)
{
    if (!value || value->trimmed().isEmpty())
        return shipped();
    const QByteArray utf8 = value->toUtf8();
    const JsonReader::Result read = JsonReader::read(utf8);
    if (!read.ok() || !read.value.isArray())
        return shipped();
    QStringList texts;
    // An element that is not a string becomes an empty text, which distinct then drops, so one
    // wrong element does not discard the whole setting.
    for (const JsonValue& element : read.value.toArray())
        texts.append(element.isString() ? element.toString() : QString());
    const QStringList kept = distinct(texts);
    return kept.isEmpty() ? shipped() : kept;
}
