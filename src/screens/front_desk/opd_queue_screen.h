#pragma once

#include "runtime/json_value.h"
#include "screens/front_desk/opd_queue_screens_environment.h"
#include "services/appointments/queue_entry.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <QList>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

class ClinicalButton;
class ClinicalPageHeader;
class QVBoxLayout;

// The desk's OPD queue of today: checks booked patients in (which gives them a token), calls the
// next patient or a chosen one in (the one in consult is then done), marks the consult done,
// marks absent patients as not here and calls them again,
// warns when two devices handed out one token, and opens the waiting-room display. One action
// runs at a time; the rows are read again after each action that succeeds, and only then (no
// timer, no event subscription).
class OpdQueueScreen : public QWidget {
    Q_OBJECT
public:
    struct Chip {
        QString text;
        ClinicalStatusTone tone = ClinicalStatusTone::neutral;
    };

    explicit OpdQueueScreen(OpdQueueScreensEnvironment env, QWidget* parent = nullptr);

    bool isLoaded() const { return _rows.has_value(); }
    bool isBusy() const { return _busy; }
    const QList<JsonObject>& rows() const;
    QString subtitle() const;

    void checkIn(const JsonObject& row);
    void callNext();
    // Calling an entry in (next, "Call in", "Call again") finishes the consult of the patient in
    // consult before it; "Done" finishes it without calling anyone.
    void callIn(const QueueEntry& entry);
    void markDone(const QueueEntry& entry);
    void markNotHere(const QueueEntry& entry);
    void showDisplay();
    void reload();

    // "Token 4 was issued twice" for one duplicated number, "Some tokens were issued twice" for
    // more; none without duplicates.
    static std::optional<QString> duplicateTitle(const QList<std::int64_t>& duplicates);
    static Chip chipFor(QueueStanding standing);
    // The rows without a token that are not finished, in row order.
    static QList<JsonObject> bookedNotArrived(const QList<JsonObject>& rows);

Q_SIGNALS:
    // After each load and at the end of each action (tests wait on it).
    void settled();

private:
    void act(std::function<void(LocalDbService&)> action, std::function<void()> succeeded = nullptr);
    void rebuild();
    QWidget* entryCard(const QueueEntry& entry);
    QWidget* arrivalCard(const JsonObject& row);
    ClinicalButton* actionButton(const QString& label, int variant, std::function<void()> onPressed);

    OpdQueueScreensEnvironment _env;
    std::optional<QList<JsonObject>> _rows;
    bool _busy = false;
    bool _restoreFocus = false;
    ClinicalPageHeader* _header = nullptr;
    QVBoxLayout* _bodyLayout = nullptr;
    QPointer<QWidget> _content;
};
