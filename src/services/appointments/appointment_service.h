#pragma once

#include "runtime/json_value.h"
#include "services/local_record_context.h"
#include "utils/clinic_date_time.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class AppointmentRecords;
class Clock;
class LocalDbService;

// Books one appointment for a patient and records a visit's outcome. Booking refuses Sundays,
// the clinic's closed day, before anything else is looked at; it never moves a date.
class AppointmentService {
public:
    struct Dependencies {
        // The appointment store; null while the clinic database is not open.
        std::function<AppointmentRecords*()> records;
        // A read binding of the open database, or none.
        std::function<std::optional<LocalWriteBinding>()> captureBinding;
        // The patient with this id or alias, or none (its "patient_number" is the canonical number).
        std::function<std::optional<JsonObject>(const QString& patientId)> getPatient;
        // The hosted-data hand-off of a new appointment; its outcome never reaches the caller.
        std::function<void(const JsonObject& appointment)> handOff;
        std::shared_ptr<const Clock> clock;
    };

    explicit AppointmentService(Dependencies dependencies);

    // The service over the database service's appointment store, binding capture and patient
    // read, on its clock; new appointments are not handed to hosted data.
    static std::shared_ptr<AppointmentService> overLocalDb(LocalDbService& db);

    // AppointmentClosedDayError on a Sunday; StateError "Clinic database is not ready.",
    // "appointment_database_rebound", or the store's error.
    void addAppointment(const ClinicDateTime& date, const QString& notes, const QString& patientId,
                        const QString& patientMobile, const QString& patientName,
                        const QString& appointmentTime = QString(),
                        const std::optional<LocalWriteBinding>& binding = std::nullopt);
    void updateAppointmentStatus(const QString& appointmentId, const QString& status);

    static bool isSunday(const ClinicDateTime& date) { return date.toLocal().weekday() == 7; }

private:
    Dependencies _deps;
};
