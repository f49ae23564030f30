#pragma once

#include "models/doctor_profile.h"
#include "runtime/json_value.h"
#include "screens/front_desk/todays_appointments_day.h"
#include "screens/front_desk/todays_appointments_environment.h"
#include "services/app_event_subscription.h"
#include "utils/clinic_date_time.h"

#include <QHash>
#include <QSet>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

class ClinicalAppointmentQueueCard;
class ClinicalPageHeader;
class ClinicalStatusChip;
class QVBoxLayout;
struct DentalCoreModuleContribution;

// The front desk's day: every appointment of today as a card in booked-time order with the
// patient's next visit and today's next-visit messages, the visit's actions (open the patient,
// write or open the visit note, record how the visit ended, tell the patient about the next
// visit), the message toolbar and the day as a calendar file. A cancelled or missed visit
// offers its slot to the waitlist. The header keeps the day the screen was opened on. The screen
// depends on the dental core contribution in scope where it is placed (the one it was opened
// with when no scope is above); the program publishes none, so it offers no dental actions.
class TodaysAppointmentsScreen : public QWidget {
    Q_OBJECT
public:
    explicit TodaysAppointmentsScreen(TodaysAppointmentsEnvironment env,
                                      std::shared_ptr<const DentalCoreModuleContribution> dentalCore = {},
                                      QWidget* parent = nullptr);
    ~TodaysAppointmentsScreen() override;

    static int dayOrder(const JsonObject& a, const JsonObject& b, const Clock& clock)
    {
        return TodaysAppointmentsDay::dayOrder(a, b, clock);
    }
    static std::optional<ClinicDateTime> bookedTimeOf(const JsonObject& row, const Clock& clock)
    {
        return TodaysAppointmentsDay::bookedTimeOf(row, clock);
    }

    const ClinicDateTime& day() const { return _day; }
    const QList<JsonObject>& rows() const { return _rows; }
    const QHash<QString, std::optional<JsonObject>>& nextVisits() const { return _next; }
    const std::optional<QString>& holidayName() const { return _holiday; }
    bool isLoading() const { return _loading; }
    const std::optional<QString>& error() const { return _error; }
    ClinicalStatusChip* chip() const { return _chip; }
    // The cards shown, in order.
    QList<ClinicalAppointmentQueueCard*> cards() const;
    // Cards of the list still to be built (a long day joins them a batch at a time).
    int pendingCards() const { return _pendingCards; }
    // "loading", "error", "rows" or "empty".
    QString shownView() const;
    // The dental core contribution in force for the screen.
    const std::shared_ptr<const DentalCoreModuleContribution>& dentalCore() const { return _dentalCore; }

    // The actions, as the cards, the toolbar and the header start them.
    void reload();
    void openPatient(const JsonObject& row);
    void openVisitNote(const JsonObject& row);
    void recordOutcome(const JsonObject& row);
    void sendNextVisit(const JsonObject& row);
    void copyNextVisit(const JsonObject& row);
    void copyFirstMessage();
    void previewMessage();
    void sendTest();
    void saveCalendar();

Q_SIGNALS:
    // After each published or failed load and after each action's end (tests wait on it).
    void settled();
    // The dental core contribution in force became another object.
    void dentalCoreChanged();

private:
    void loadProfile(bool thenReload);
    void load(bool afterSend = false);
    void rebuild();
    QWidget* buildBody();
    QWidget* card(const JsonObject& row, bool firstOfPatient);
    void appendCards(QWidget* list, QVBoxLayout* cards, QList<std::pair<JsonObject, bool>> plan, qsizetype from);
    std::optional<JsonObject> nextOf(const JsonObject& row) const;
    bool hasNext(const JsonObject& row) const;
    std::optional<JsonObject> firstRowWithNext() const;
    // The date text of the row's message; none before the doctor profile has loaded.
    std::optional<QString> dateTextFor(const JsonObject& row) const;
    void showSetupRequired();
    void settleOutcome(const JsonObject& row, const QString& value);
    const Clock& clock() const;

    TodaysAppointmentsEnvironment _env;
    std::shared_ptr<const DentalCoreModuleContribution> _openedDentalCore;
    std::shared_ptr<const DentalCoreModuleContribution> _dentalCore;
    ClinicDateTime _day;
    QList<JsonObject> _rows;
    QHash<QString, std::optional<JsonObject>> _next;
    std::optional<QSet<QString>> _optedOut;
    // Appointments whose hand-off is under way: a second press of the same send waits for it.
    QSet<QString> _sending;
    std::optional<QString> _holiday;
    bool _loading = true;
    std::optional<QString> _error;
    std::optional<DoctorProfile> _profile;
    TodaysAppointmentsLoadGate _gate;
    AppEventSubscription _subscription;
    ClinicalPageHeader* _header = nullptr;
    ClinicalStatusChip* _chip = nullptr;
    QVBoxLayout* _bodyLayout = nullptr;
    QPointer<QWidget> _content;
    int _pendingCards = 0;
};
