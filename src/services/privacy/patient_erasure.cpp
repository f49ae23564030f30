/*
 * Erases a patient record after checking that the database is open, that the user has the
 * deletePatientRecord capability and that retention allows it. erase() applies refusalFor() twice:
 * first to a status read beforehand, which gives a quick answer, and again through a callback
 * handed to the atomic erasure. Both checks share one rule, so a change in refusalFor() affects
 * both.
 */
#include "services/privacy/patient_erasure.h"

#include "services/clinic_users/clinic_user_store.h"

#include "services/local_db/local_db_patient_erasure.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/patient_erasure_preparation_exception.h"
#include "services/patient_number.h"
#include "services/privacy/retention_service.h"
#include "storage/database.h"
#include "storage/sql_row.h"

PatientErasure::PatientErasure(LocalDbService& service, StatusFor statusFor, std::function<QDateTime()> nowUtc)
    : _service(service),
      _statusFor(statusFor ? std::move(statusFor)
                           : StatusFor([retention = std::make_shared<RetentionService>(RetentionService::backendFor(service))](
                                           const QString& n) { return retention->statusFor(n); })),
      _now(nowUtc ? std::move(nowUtc) : [] { return QDateTime::currentDateTimeUtc(); })
{
}

std::optional<QString> PatientErasure::refusalFor(const RetentionStatus& status, const QDateTime& nowUtc)
{
    // A hold is tested first because it blocks the erasure whatever the date is.
    if (status.held)
        return QStringLiteral("This record is on hold. Release the hold first — a hold is usually there because "
                              "someone expects to need the record.");
    // The retention date itself is already free: with 5 April 2030, 4 April is refused and 5 April
    // passes, by the date of nowUtc. The message pads day and month to two digits, giving
    // 05/04/2030. A status with neither hold nor date is not refused.
    if (status.retainUntil && nowUtc.date() < *status.retainUntil)
        return QStringLiteral("Your retention policy still requires this record until %1/%2/%3.")
            .arg(status.retainUntil->day(), 2, 10, QChar(u'0'))
            .arg(status.retainUntil->month(), 2, 10, QChar(u'0'))
            .arg(status.retainUntil->year());
    return std::nullopt;
}

ErasureReceipt PatientErasure::erase(const QString& patientNumber)
{
    const QString canonical = PatientNumber::canonical(patientNumber);
    const auto db = _service.database();
    if (!db)
        return ErasureReceipt::refused(QStringLiteral("The clinic database is not open."));
    // Erasing is a doctor's action wherever it is started from (a device without a staff roster
    // lets everyone).
    if (!ClinicUserStore::shared().can(ClinicCapability::deletePatientRecord))
        return ErasureReceipt::refused(QStringLiteral("Only a doctor can erase a patient record."));
    std::optional<RetentionStatus> status;
    // The record may be stored under another spelling of the number, so each alias is tried until
    // one yields a status. Rows marked as deleted do not match, so a patient already erased that
    // way is reported as not found.
    for (const QString& alias : PatientNumber::identifierAliases(canonical)) {
        const QList<SqlRow> rows = db->query(QStringLiteral("SELECT patient_number FROM patients WHERE deleted_at IS NULL "
                                                            "AND UPPER(TRIM(patient_number)) = ? LIMIT 1"),
                                             {alias});
        if (rows.isEmpty())
            continue;
        const QString number = rows.first().at(0).toText();
        // The lookup uses the number as stored in the row, not the normalised form that the query
        // compares.
        status = _statusFor(number.isEmpty() ? alias : number);
        if (status)
            break;
    }
    if (!status)
        return ErasureReceipt::refused(QStringLiteral("There is no such patient."));
    if (const auto refusal = refusalFor(*status, _now()))
        return ErasureReceipt::refused(*refusal);
    try {
        const PatientErasureCommit commit = _service.patientErasure().erasePatientAtomically(
            canonical, [this, canonical](Database& tx, const QStringList& tenants) -> std::optional<QString> {
                // A hold or a new contact may have arrived since the first check, so the status is
                // read again through the erasure's own database handle and judged against a fresh
                // time. Returning a text gives a reason to refuse; returning nothing lets the
                // erasure go on.
                const auto again = RetentionService::statusForDatabase(tx, canonical, tenants);
                if (!again)
                    return QStringLiteral("The patient identity or retention record changed. Review it and try again.");
                return refusalFor(*again, _now());
            });
        return ErasureReceipt::fromCommit(commit);
    } catch (const PatientErasurePreparationException& refusal) {
        return ErasureReceipt::refused(refusal.message());
    }
}
