#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/local_record_context.h"
#include "services/sync/sync_stored_row.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

class MessageLogStore;
class MessagingLimitsStore;

// The lists of patients the messaging and recall screens work from: overdue for a visit,
// five-star and low-rated, born today, the floating window's pending recalls, contacts by
// chart number, and the per-dashboard dismissals (shared settings "dismiss_<type>_<number>").
// Only live patients are listed: a rating or appointment of a deleted patient brings no one
// back. Reads give an empty result while the database is closed.
class OutreachLists {
public:
    static constexpr int kFiveStarRecallDays = 7;

    OutreachLists(LocalRecordContext context, MessageLogStore& logs, MessagingLimitsStore& limits);

    // Live patients whose latest live appointment is at least six months old (UTC dates),
    // newest registration first; the stored columns plus live_phone, last_appt, patient_phone.
    QList<SyncStoredRow> getRecallPatients();
    QList<SyncStoredRow> getFiveStarPatients();
    QList<SyncStoredRow> getLowRatedPatients();
    QList<JsonObject> getPatientsBornToday();
    // Five-star rows not messaged for 7 days, then born-today patients not yet greeted today,
    // opted-out phones left out. A candidate whose phone cannot be read is skipped (the code
    // "messaging_widget_phone_invalid" goes to the debug log), so one bad number never hides
    // the rest. The opt-out codec's FormatError when the stored list is unreadable.
    QList<SyncStoredRow> getPendingWidgetRecalls();
    std::optional<Instant> getLastMessageSentAt(const QString& patientId);
    QHash<QString, SyncStoredRow> getPatientContactsByNumber(const QStringList& numbers);
    QSet<QString> dismissedPatientIds(const QString& dashboardType);
    // ArgumentError "dashboardType" / "patientNumber" when blank; StateError "Local database is
    // unavailable." while closed (nothing is stored).
    void dismissPatientFromDashboard(const QString& dashboardType, const QString& patientNumber, bool permanent = false);

private:
    QList<SyncStoredRow> ratedPatients(const QString& condition, const char* logName);
    QString todayLocal() const;
    std::shared_ptr<Database> database() const { return _ctx.database ? _ctx.database() : nullptr; }

    LocalRecordContext _ctx;
    MessageLogStore& _logs;
    MessagingLimitsStore& _limits;
};
