#pragma once

#include "models/doctor_profile.h"
#include "runtime/json_value.h"
#include "screens/messaging/messaging_screens_environment.h"
#include "services/app_event_subscription.h"

#include <QDate>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class ClinicalPageHeader;
class ClinicalStatusChip;
class QTabBar;
class QVBoxLayout;

// The reminder workspace: reminders for every appointment of one day (by default the day after
// tomorrow) and follow-ups for future appointments booked or changed today, each message from
// the Hindi template, handed to WhatsApp one patient at a time and recorded as "reminder" or
// "next_appointment" against the appointment, with today's attempts on each card.
class AppointmentRemindersScreen : public QWidget {
    Q_OBJECT
public:
    explicit AppointmentRemindersScreen(MessagingScreensEnvironment env, QWidget* parent = nullptr);
    ~AppointmentRemindersScreen() override;

    int currentTab() const { return _tab; }
    void setCurrentTab(int index);
    QDate selectedDate() const { return _selectedDate; }
    bool customDate() const { return _customDate; }
    const QList<JsonObject>& reminders() const { return _reminders; }
    const QList<JsonObject>& followUps() const { return _followUps; }
    bool isLoading() const;
    QString headerCount() const;

    // The actions a card offers, for the current tab's item at `index`.
    void sendOne(const JsonObject& appointment, bool followUp);
    void copyOne(const JsonObject& appointment, bool followUp);
    void pickDate();
    void resetDate();
    void chooseDate(QDate date);

    static int sentCount(const JsonObject& appointment);
    static QString attemptText(int count);

Q_SIGNALS:
    // After each list load and each send's end (tests wait on it).
    void settled();

private:
    void loadProfile();
    void loadReminders();
    void loadFollowUps();
    // One queue's load off the UI thread: its rows with today's sent counts of messageType, or
    // the failure sentence; the page is rebuilt before and after.
    void loadQueue(std::function<QList<JsonObject>(LocalDbService&)> read, const QString& messageType, bool& loading,
                   QList<JsonObject>& rows, std::optional<QString>& error, const QString& failure);
    void rebuild();
    QWidget* buildQueue(bool followUp);
    QWidget* card(const JsonObject& appointment, bool followUp);
    // The date the message names (none before the doctor profile has loaded); the message
    // itself is generated off the UI thread.
    std::optional<QString> dateTextFor(const JsonObject& appointment, bool followUp) const;
    void showProfileRequired();
    void previewCurrent();
    void sendTest();
    std::optional<JsonObject> firstCurrent() const;
    QDate today() const;

    MessagingScreensEnvironment _env;
    int _tab = 0;
    QDate _selectedDate;
    bool _customDate = false;
    QList<JsonObject> _reminders;
    QList<JsonObject> _followUps;
    bool _loadingReminders = true;
    bool _loadingFollowUps = true;
    std::optional<QString> _reminderError;
    std::optional<QString> _followUpError;
    std::optional<DoctorProfile> _profile;
    AppEventSubscription _subscription;
    ClinicalPageHeader* _header = nullptr;
    ClinicalStatusChip* _chip = nullptr;
    QTabBar* _tabs = nullptr;
    QVBoxLayout* _bodyLayout = nullptr;
    QPointer<QWidget> _content;
};
