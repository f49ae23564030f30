#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class DoctorProfile;

// The clinic's editable message templates: fourteen shared settings "template_" + kind + "_en"
// or "_hi" (reminder, next_appt, birthday, review, reschedule, referral, mass_recall), each with
// a built-in default (the UTF-8 resource "message_templates.json"), and their filling for one
// patient from the doctor profile. A placeholder is "{{" + name + "}}"; the seven names are
// patient_name, doctor_name, clinic_name, clinic_phone, google_review_link, booking_link, date.
class MessageTemplateService {
public:
    using Values = QList<std::pair<QString, QString>>;

    struct Dependencies {
        std::function<std::optional<QString>(const QString& key)> getSetting;
        std::function<void(const QString& key, const QString& value)> saveSetting;
        // The click-to-chat booking link for a phone (default: WhatsApp's own click-to-chat host).
        std::function<QString(const QString& phone)> bookingLink;
    };

    explicit MessageTemplateService(Dependencies dependencies);

    // The fourteen keys in table order (English and Hindi of each kind).
    static const QStringList& templateKeys();
    // The built-in default of a key; the empty text for a key without one.
    static QString defaultTemplate(const QString& key);

    // The stored value when it is not empty, else the default. A failed read reaches the caller.
    QString getTemplate(const QString& key) const;
    // Stored unchanged as a shared setting; the empty text brings the default back.
    void saveTemplate(const QString& key, const QString& text);

    // Fills every placeholder whose name is among the values, in one pass over the template:
    // a value goes in literally and is never scanned again, so a patient called
    // "{{booking_link}}" keeps that name. Other placeholders stay as they are, braces included.
    static QString parseTemplate(const QString& text, const Values& values);
    // An English date text of the screens with its month and weekday names, AM and PM in Hindi
    // (and "<day> at <time>" as "<day>, <time>"), for a Hindi message.
    static QString hindiDateText(const QString& englishDate);
    QString generateMessage(const QString& patientName, const DoctorProfile& profile, const QString& key,
                            const std::optional<QString>& date = std::nullopt) const;
    // The seven values for a profile, in their order (Hindi names for a Hindi key).
    Values placeholderValues(const QString& patientName, const DoctorProfile& profile, bool hindi,
                             const QString& date) const;

    // Why a message cannot be prepared yet (no profile, or a template that uses the review link
    // while the profile's is unusable), or none.
    static std::optional<QString> messageSetupIssue(const QString& templateText, const DoctorProfile* profile);
    static bool isUsableReviewLink(const QString& link);

private:
    Dependencies _deps;
};
