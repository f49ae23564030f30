#pragma once

#include <QDate>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class AppEventBus;
class AppointmentService;
class Clock;
class LocalDbService;
class MessageTemplateService;
class QWidget;
class WhatsAppLauncher;

// What the messaging screens need of the services, handed in so that tests drive the screens
// over a database and a URL launcher of their own. Database, template and hand-off calls run
// off the UI thread; the others on it.
struct MessagingScreensEnvironment {
    LocalDbService* db = nullptr;
    std::function<WhatsAppLauncher&()> launcher;
    std::function<MessageTemplateService&()> templates;
    // The booking of the recall campaigns' quick replies.
    std::function<AppointmentService&()> appointments;
    AppEventBus* bus = nullptr;
    std::shared_ptr<const Clock> clock;
    // Opens the patient's record over the screen (UI thread).
    std::function<void(QWidget* context, const QString& patientNumber)> openPatient;
    // The screen of reschedule notices (null: none).
    std::function<QWidget*()> rescheduleScreen;
    // Today's follow-ups: the front desk's day (null: the tile opens nothing).
    std::function<QWidget*()> followUpsScreen;
    // The clipboard; false when the text could not be put there.
    std::function<bool(const QString& text)> copyText;
    // The date picker: the chosen date, or none when cancelled.
    std::function<std::optional<QDate>(QWidget* parent, const QString& help, QDate initial, QDate first, QDate last)> pickDate;
};
