#pragma once

#include "runtime/json_value.h"
#include "services/consultation_mode.h"
#include "services/local_record_context.h"
#include "services/sync/sync_stored_row.h"
#include "utils/clinic_date_time.h"

#include <QDate>
#include <QList>
#include <QSet>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

class Database;
class PatientRecordReader;

// The appointments side of the clinic store (table appointments): the day's, a range's and a
// patient's rows, the next visit of a list of visits, and the writes (booking, a course booked
// in one transaction, status, OPD token, queue marks, consultation mode, course fields). Every
// write commits its row change and its sync event together through the local commit path and is
// announced on the bus after the commit ("appointment_added", "appointment_updated").
//
// OPD tokens are numbered per local day from 1 and an appointment keeps the token it was given.
// Two devices that issue tokens while apart can hand out the same number; applyInbound settles
// that on merge: of two live rows of one day holding one token, the lower id keeps it and the
// other is given the day's next token as a local change, so the peers converge on one numbering.
class AppointmentRecords {
public:
    static const QStringList& statuses();  // "scheduled", "arrived", "done", "cancelled", "no_show"

    struct NewAppointment {
        ClinicDateTime date;  // stored as local ISO-8601 text
        QString id;
        QString notes;
        QString patientId;
        QString patientMobile;
        QString patientName;
        QString appointmentTime;  // trimmed on storage; empty: no time booked
        QString recurrenceRule;   // course fields, written with the row
        QString recurrenceGroup;
    };
    struct NextVisitRequest {
        QString patientId;
        QString excludingAppointmentId;
    };

    // patients: the identity-only patient read used by getAppointmentsForPatient (optional).
    AppointmentRecords(LocalRecordContext context, PatientRecordReader* patients = nullptr);

    QList<JsonObject> getAppointmentsForDate(const ClinicDateTime& day);
    QList<JsonObject> getTodaysAppointments();
    qint64 getAppointmentCountForDate(const ClinicDateTime& day);
    qint64 getTodaysAppointmentCount();
    std::optional<JsonObject> getAppointment(const QString& id);
    QList<JsonObject> getAppointmentsForPatient(const QString& patientId);
    QList<JsonObject> getAppointmentsForDateRange(const ClinicDateTime& from, const ClinicDateTime& to);
    QList<JsonObject> getFutureAppointmentsCreatedToday();
    // StateError "next_visits_scope_changed" when the binding goes stale between passes.
    QList<std::optional<JsonObject>> getNextAppointmentsForVisits(const QList<NextVisitRequest>& visits,
                                                                   const LocalWriteBinding& binding);
    // The stored clinic holidays (device-local, table clinic_holidays) from one day to another.
    QSet<QDate> clinicHolidays(QDate from, QDate to);

    // StateError "The clinic database is not open.", "appointment_database_rebound",
    // "dental_appointment_id_conflict"; an identical repeat stores nothing and commits the stored row.
    void insertAppointment(const NewAppointment& appointment, const LocalWriteBinding& binding);
    // Every appointment of the list in one transaction: all are stored, or none.
    void insertAppointments(const QList<NewAppointment>& appointments, const LocalWriteBinding& binding);
    // ArgumentError "Unknown appointment status" naming `status`; StateError "This visit is no
    // longer available." for a deleted appointment.
    void updateAppointmentStatus(const QString& id, const QString& status);
    std::int64_t issueQueueToken(const QString& id);
    void callQueueEntry(const QString& id);
    void skipQueueEntry(const QString& id);
    void setConsultationMode(const QString& id, ConsultationMode mode);
    void setRecurrence(const QString& id, const LocalWriteBinding& binding, const QString& group, const QString& rule);

    // An appointment row from another device (stored values of an upsert): applied when newer
    // than the stored row (updated_at), its visit note merged with the local one, and any OPD
    // token it shares with another live row of its day settled. An older row changes only the
    // stored note (its signature and addenda merged in, so that no signed text is lost to a
    // clock); false when it changed nothing.
    bool applyInbound(const SyncStoredRow& incoming);

private:
    QList<JsonObject> enrich(Database& db, QList<JsonObject> rows);
    QList<JsonObject> dayRows(Database& db, const ClinicDateTime& day, bool all);
    // The renumbered ids after settling duplicate tokens of the day in the batch.
    QStringList settleTokens(SyncMutationBatch& batch, const ClinicDateTime& day);
    void writeField(const QString& id, const QString& column, const JsonValue& value,
                    const std::optional<LocalWriteBinding>& binding);
    void insertBody(SyncMutationBatch& batch, const NewAppointment& a, const std::optional<LocalWriteBinding>& binding);
    ClinicDateTime now() const;

    LocalRecordContext _ctx;
    PatientRecordReader* _patients;
};
