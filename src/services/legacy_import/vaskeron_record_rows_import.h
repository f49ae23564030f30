#pragma once

#include "runtime/json_value.h"
#include "services/legacy_import/vaskeron_import_run.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <optional>

// The import's visits ("appointments.csv"), bills ("bills.csv") and star ratings
// ("star_ratings.csv"), in that order, through the clinic's ordinary stores. A row is filed only
// under a patient the run admitted; a row whose id is already in the clinic is compared with the
// stored row and never rewritten; every row refused or failed adds one sentence to the report.
class VaskeronRecordRowsImport {
public:
    explicit VaskeronRecordRowsImport(VaskeronImportRun& run) : _run(run) {}

    void run();

    struct Owner {
        bool deleted = false;
        QString patientId;  // canonical
    };
    // Every row of the table (live or deleted) with an id: id to owner. The patient column is
    // patient_id for appointments and patientId for bills.
    QHash<QString, Owner> existingOwners(const QString& table);
    // The stored row matches what the bundle row would have written.
    bool existingContentMatches(const QString& table, const QString& id, const VaskeronImportRun::Row& row);
    // The bill as handed to the bill store. An amount cell that holds text but no number is
    // refused (std::nullopt with `unreadableAmount` set) rather than written as a zero bill.
    static std::optional<JsonObject> billPayload(const VaskeronImportRun::Row& row, bool* unreadableAmount = nullptr);
    // Canonical patient numbers of every live rating in the clinic.
    QSet<QString> patientsWithARating();

private:
    void appointments();
    void bills();
    void ratings();
    std::optional<JsonObject> expectedAppointment(const VaskeronImportRun::Row& row) const;

    VaskeronImportRun& _run;
};
