#pragma once

#include "services/privacy/erasure_receipt.h"
#include "services/privacy/retention.h"

#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class Database;
class LocalDbService;

// The entry point of the right to erasure: finds the patient, refuses while the retention policy
// still requires the record or it is on hold, runs the atomic erasure and answers a receipt.
// Checks no capability itself (the caller does, under the privileged-action guard).
class PatientErasure {
public:
    using StatusFor = std::function<std::optional<RetentionStatus>(const QString& patientNumber)>;
    // Without statusFor, the running program's RetentionService.
    explicit PatientErasure(LocalDbService& service, StatusFor statusFor = {}, std::function<QDateTime()> nowUtc = {});

    // Refusals come back as receipts; every other failure is thrown (nothing was erased then).
    ErasureReceipt erase(const QString& patientNumber);

    // The refusal for a status at a time, or none: the record may be erased.
    static std::optional<QString> refusalFor(const RetentionStatus& status, const QDateTime& nowUtc);

private:
    LocalDbService& _service;
    StatusFor _statusFor;
    std::function<QDateTime()> _now;
};
