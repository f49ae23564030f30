#pragma once

#include <QList>
#include <QString>
#include <optional>

class JsonValue;

// One statement of the privacy notice: its English heading and body, and the same body in the
// clinic's second language (empty until written).
struct PrivacyNoticeItem {
    QString heading;
    QString body;
    QString bodyLocal;

    // An object with a heading that is not blank after trimming; none otherwise.
    static std::optional<PrivacyNoticeItem> tryFromJson(const JsonValue& value);
    JsonValue toJson() const;
    bool operator==(const PrivacyNoticeItem&) const = default;
};

// What the clinic tells its patients about their record (shared setting "template_privacy_notice"):
// the statements in display order, the second language's name and the version that every
// consent records.
struct PrivacyNotice {
    static const QString kSettingKey;      // "template_privacy_notice"
    static const QString kBuiltInVersion;  // "2026-08-05"

    QString version;
    QList<PrivacyNoticeItem> items;
    QString localLanguage;

    // The notice every device uses until the clinic saves one; identical on every device,
    // because consents point at its version.
    static PrivacyNotice builtIn();
    // The stored text; any fault gives the built-in notice.
    static PrivacyNotice decode(const std::optional<QString>& text);
    // {"version","local_language","items":[{"heading","body","body_local"}]}, compact.
    QString encode() const;
    JsonValue toJson() const;
    bool operator==(const PrivacyNotice&) const = default;
};
