/*
 * Books a single visit or changes the status of an existing one, reaching the store, the write
 * binding, the patient read and the clock only through the functions in Dependencies. A booking
 * passes its checks first, then has its date and patient number settled, is stored, and only then
 * goes to the hand-off. A failure before or during the insert reaches the caller, while one in the
 * hand-off is only logged. The store is asked for again on each call, so the service keeps no
 * pointer to it between calls.
 */
#include "services/appointments/appointment_service.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/appointments/appointment_closed_day_error.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/patients/patient_records.h"
#include "services/visits/appointment_database_rebound.h"
#include "services/visits/appointment_records.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

AppointmentService::AppointmentService(Dependencies dependencies) : _deps(std::move(dependencies)) {}

// The functions capture db by reference and the clock is borrowed from it, so db must outlive the
// returned service. The records function tests database() on each call, which lets one service
// follow the database as it opens and closes.
std::shared_ptr<AppointmentService> AppointmentService::overLocalDb(LocalDbService& db)
{
    Dependencies booking;
    booking.records = [&db]() -> AppointmentRecords* { return db.database() ? &db.records().appointments() : nullptr; };
    booking.captureBinding = [&db] { return db.records().captureBinding(); };
    booking.getPatient = [&db](const QString& id) { return db.patients().reader().getPatient(id); };
    booking.handOff = [](const JsonObject&) {};
    // The empty deleter keeps the shared_ptr from destroying a clock that db owns.
    booking.clock = std::shared_ptr<const Clock>(&db.clock(), [](const Clock*) {});
    return std::make_shared<AppointmentService>(std::move(booking));
}

void AppointmentService::addAppointment(const ClinicDateTime& date, const QString& notes, const QString& patientId,
                                        const QString& patientMobile, const QString& patientName,
                                        const QString& appointmentTime, const std::optional<LocalWriteBinding>& binding)
{
    // The weekday is that of the local day: at UTC+5:30, Saturday 19:00 UTC is already Sunday
    // 00:30 and is refused.
    if (isSunday(date))
        throw AppointmentClosedDayError(QStringLiteral("The clinic is closed on Sunday. Choose another date."));
    AppointmentRecords* records = _deps.records ? _deps.records() : nullptr;
    if (!records)
        throw StateError(QStringLiteral("Clinic database is not ready."));
    // A binding given by the caller wins over a fresh capture, so a caller that took one earlier
    // finds out here if it has gone stale since.
    std::optional<LocalWriteBinding> bound = binding;
    if (!bound && _deps.captureBinding)
        bound = _deps.captureBinding();
    // Having no binding at all is refused like a stale one. A binding without an isCurrent
    // function counts as current.
    if (!bound || (bound->isCurrent && !bound->isCurrent()))
        throw AppointmentDatabaseRebound();

    // The time of day is taken from date, and appointmentTime only decides whether it is kept. For
    // 4 March 16:45, a blank time text stores 4 March 00:00, while "4:45 PM" stores 16:45.
    const ClinicDateTime local = date.toLocal();
    const ClinicDateTime day =
        TextUtils::trim(appointmentTime).isEmpty() ? ClinicDateTime::localMidnight(local.date()) : local;
    // The row should carry the canonical number even when the caller passed an alias. The id as
    // given stays when there is no lookup, no such patient, or a blank number.
    QString number = patientId;
    if (_deps.getPatient) {
        if (const auto patient = _deps.getPatient(patientId)) {
            const QString stored = TextUtils::trim(ValueText::of(patient->value(QStringLiteral("patient_number"))));
            if (!stored.isEmpty())
                number = stored;
        }
    }
    const AppointmentRecords::NewAppointment a{.date = day,
                                               .id = SecureRandom::uuidV4(),
                                               .notes = notes,
                                               .patientId = number,
                                               .patientMobile = patientMobile,
                                               .patientName = patientName,
                                               .appointmentTime = appointmentTime,
                                               .recurrenceRule = QString(),
                                               .recurrenceGroup = QString()};
    // An error from the insert leaves the method here, so the hand-off sees only stored
    // appointments.
    records->insertAppointment(a, *bound);

    if (_deps.handOff) {
        const Clock& clock = _deps.clock ? *_deps.clock : Clock::system();
        const JsonObject map{{"id", a.id},
                             {"patient_id", number},
                             {"patient_name", patientName},
                             {"patient_mobile", patientMobile},
                             {"appointment_date", ClinicDateUtils::storageDateTime(day)},
                             {"appointment_time", appointmentTime},
                             {"status", "scheduled"},
                             {"notes", notes},
                             {"created_at", ClinicDateUtils::storageDateTime(ClinicDateTime::now(clock).toLocal())}};
        // The row is already stored, so an exception passed on from here would make a completed
        // booking look failed and invite a second one. Only the error's type name is logged.
        try {
            _deps.handOff(map);
        } catch (...) {
            HV_DEBUG("[Appointments] ", QStringLiteral("hand-off failed: ") + HalvyraError::typeNameOf(std::current_exception()));
        }
    }
}

// Unlike a booking, a valid status with no database open returns quietly instead of throwing.
void AppointmentService::updateAppointmentStatus(const QString& appointmentId, const QString& status)
{
    AppointmentRecords* records = _deps.records ? _deps.records() : nullptr;
    if (!records) {
        // With no database open nothing is written, but a status outside the five is still refused.
        if (!AppointmentRecords::statuses().contains(status))
            throw ArgumentError(QStringLiteral("status"), QStringLiteral("Unknown appointment status"), status);
        return;
    }
    records->updateAppointmentStatus(appointmentId, status);
}
