#pragma once

#include <QString>
#include <QStringList>

// The recall tags of the problem list: their normal form (two spellings are one tag when their
// normal forms are equal) and the list the program ships.
class ConditionTags {
public:
    ConditionTags() = delete;

    static const QString kSettingKey;  // "template_condition_tags"

    // Trimmed, lower case, every run of white space one space.
    static QString normalise(const QString& tag);
    // The 20 shipped tags, in display order.
    static const QStringList& shipped();
    // The trimmed first spelling of every distinct non-empty tag, in first-seen order.
    static QStringList distinct(const QStringList& tags);
    // The stored setting's tags (a JSON array of texts); the shipped list when the value is
    // absent, blank, not an array or yields no tag.
    static QStringList fromSetting(const std::optional<QString>& value);
};
