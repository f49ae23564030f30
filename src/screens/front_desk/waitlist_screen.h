#pragma once

#include "screens/front_desk/todays_appointments_environment.h"
#include "services/appointments/waitlist.h"
#include "utils/clinic_date_time.h"

#include <QList>
#include <QPointer>
#include <QWidget>
#include <optional>

class ClinicalButton;
class QVBoxLayout;

// Fills one freed slot from the waitlist: the candidates ranked best fit first, the slot
// offered to one of them at a time by WhatsApp (each offer recorded as "waitlist_offer:" and
// the slot key, so nobody is offered the same slot twice), and a candidate who took it marked
// off the waitlist; the booking itself is made from the patient's record.
class WaitlistScreen : public QWidget {
    Q_OBJECT
public:
    WaitlistScreen(TodaysAppointmentsEnvironment env, const ClinicDateTime& slot, const QString& slotKey, bool slotHasTime,
                   QWidget* parent = nullptr);

    // "Tuesday 4 March, 10:30 AM", or "Tuesday 4 March" without a time.
    static QString slotText(const ClinicDateTime& slot, bool slotHasTime);
    static QString offerMessage(const ClinicDateTime& slot, bool slotHasTime);

    const ClinicDateTime& slot() const { return _slot; }
    const QString& slotKey() const { return _slotKey; }
    bool slotHasTime() const { return _slotHasTime; }
    const std::optional<QList<WaitlistMatch>>& matches() const { return _matches; }
    bool isBusy() const { return _busy; }
    QString subtitle() const;

    void offer(const WaitlistMatch& match);
    void markTaken(const WaitlistMatch& match);
    void reload();

Q_SIGNALS:
    // After each load and each action's end (tests wait on it).
    void settled();

private:
    void rebuild();
    QWidget* candidateCard(const WaitlistMatch& match);

    TodaysAppointmentsEnvironment _env;
    ClinicDateTime _slot;
    QString _slotKey;
    bool _slotHasTime = false;
    std::optional<QList<WaitlistMatch>> _matches;
    bool _busy = false;
    QVBoxLayout* _bodyLayout = nullptr;
    QPointer<QWidget> _content;
};
