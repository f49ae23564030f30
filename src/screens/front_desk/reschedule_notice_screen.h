#pragma once

#include "models/doctor_profile.h"
#include "runtime/json_value.h"
#include "screens/messaging/messaging_screens_environment.h"
#include "services/app_event_subscription.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <QDate>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

class ClinicalPageHeader;
class ClinicalStatusChip;
class QVBoxLayout;

// Reschedule notices for a date the doctor cannot see patients: every appointment of that date
// with its notice from the clinic's reschedule template (English or Hindi for all of them) to
// copy, a preview and a test send to the clinic's own WhatsApp number, and how many reschedule
// messages were recorded for each appointment today. The screen writes nothing.
class RescheduleNoticeScreen : public QWidget {
    Q_OBJECT
public:
    struct Status {
        QString text;
        ClinicalStatusTone tone = ClinicalStatusTone::neutral;
    };

    explicit RescheduleNoticeScreen(MessagingScreensEnvironment env, QWidget* parent = nullptr);
    ~RescheduleNoticeScreen() override;

    QDate selectedDate() const { return _selectedDate; }
    const QList<JsonObject>& appointments() const { return _appointments; }
    bool isLoading() const { return _loading; }
    std::optional<QString> errorText() const { return _error; }
    QString language() const { return _language; }
    QString headerCount() const;

    void setLanguage(const QString& language);
    void chooseDate(QDate date);
    void pickDate();
    void reload();
    void copyOne(const JsonObject& appointment);
    void copyCurrent();
    void previewMessage();
    void sendTest();
    void openPatient(const JsonObject& appointment);

    static Status statusFor(const JsonObject& appointment);
    // The key of the template every notice uses in that language.
    static QString templateKey(const QString& language);
    // "04 Mar 2025 (Tuesday)", the date as the notice names it.
    static QString noticeDate(QDate date);
    // The dates the picker offers: 1 January 2020 to 3,650 days after today.
    static QDate firstSelectableDate();
    QDate lastSelectableDate() const;

Q_SIGNALS:
    // After each load shown and each action's end (tests wait on it).
    void settled();

private:
    // The notice of `appointment` made off the UI thread; `done` receives it (empty without a
    // profile) on the UI thread.
    void withNotice(const JsonObject& appointment, std::function<void(const QString&)> done);
    void showProfileRequired();
    void copyText(const QString& text, const QString& refusal);
    void rebuild();
    QWidget* card(const JsonObject& appointment);
    QDate today() const;

    MessagingScreensEnvironment _env;
    QDate _selectedDate;
    QList<JsonObject> _appointments;
    std::optional<DoctorProfile> _profile;
    bool _loading = true;
    QString _language = QStringLiteral("en");
    std::optional<QString> _error;
    std::uint64_t _issued = 0;
    std::uint64_t _shown = 0;
    AppEventSubscription _subscription;
    ClinicalPageHeader* _header = nullptr;
    ClinicalStatusChip* _chip = nullptr;
    QVBoxLayout* _bodyLayout = nullptr;
    QPointer<QWidget> _content;
};
