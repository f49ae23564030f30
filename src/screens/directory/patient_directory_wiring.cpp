/*
 * Fills a directory environment with closures over the database service, the guard and the staff
 * store, so that the screen never names those services. The closures capture by reference, which
 * means all three services must outlive the returned environment and its copies. Nearly everything
 * is looked up again at each call and follows the service's current state; the event bus pointer
 * alone is read once, here.
 */
#include "screens/directory/patient_directory_wiring.h"

#include "services/clinic_users/clinic_user_store.h"

#include "runtime/state_error.h"
#include "services/app_event_bus.h"
#include "services/csv_import/csv_import_coordinator.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_service.h"
#include "services/patients/patient_record_reader.h"
#include "services/patients/patient_records.h"
#include "services/security/high_risk_action_kind.h"
#include "services/security/privileged_action_guard.h"

#include <QFileDialog>

PatientDirectoryEnvironment PatientDirectoryWiring::forLocalDb(LocalDbService& db, PrivilegedActionGuard& guard,
                                                              ClinicUserStore& staff)
{
    PatientDirectoryEnvironment env;
    env.mayExportRecords = [&staff] { return staff.can(ClinicCapability::exportPatientRecord); };
    // The open check belongs inside the closure: the database may be closed or replaced after
    // wiring, and each read has to find that out for itself.
    env.readDirectory = [&db](const QString& query) {
        if (!db.database())
            throw StateError(QStringLiteral("patient_directory_database_unavailable"));
        return db.patients().reader().getPatientDirectory(query);
    };
    env.streamAllPatients = [&db](const std::function<bool(const PatientMemberPage&)>& onPage) {
        // Taken once, so that the check and the stream use the same handle even if the service
        // changes its own in the meantime.
        const auto handle = db.database();
        if (!handle)
            throw StateError(QStringLiteral("patient_directory_database_unavailable"));
        db.patients().reader().streamAllPatientMembers(onPage, handle);
    };
    // The handle, and a generation that moves with every handle put in place and every sync
    // lifecycle installed or dropped (whose change the bus also announces as a rebind).
    env.binding = [&db] {
        // The address alone would not do: a new handle can be allocated where a freed one was and
        // compare equal. The generation tells the two apart.
        return PatientDirectoryEnvironment::Binding{reinterpret_cast<std::uintptr_t>(db.database().get()),
                                                    db.commitPath().readBindingGeneration()};
    };
    env.rebinding = [&db] { return db.commitPath().tenantBindingTransitionActive(); };
    env.bus = db.eventBus();
    env.authorizeExport = [&guard](const QByteArray& digest) {
        return guard.authorize(HighRiskActionKind::bulkPatientExport, digest, QStringLiteral("all"),
                               QStringLiteral("patients"));
    };
    // The action kind and digest have to match those given to authorizeExport, since the grant was
    // issued for that pair.
    env.consumeExport = [&guard](const PrivilegedActionGrant& grant, const QByteArray& digest) {
        guard.consume(grant, HighRiskActionKind::bulkPatientExport, digest);
    };
    env.saveViaPath = [](const QString& title, const QString& name, const ClinicalFileSave::Writer& writer,
                         const QStringList& extensions, const ClinicalFileSave::IsCurrent& isCurrent) {
        return ClinicalFileSave::viaPath(title, name, writer, extensions, isCurrent);
    };
    env.createImportCoordinator = [&db] { return db.createCsvImportCoordinator(); };
    env.pickImportFile = [](QWidget* parent) {
        return QFileDialog::getOpenFileName(parent, QStringLiteral("Choose a patient CSV file"), QString(),
                                            QStringLiteral("CSV files (*.csv *.txt *.tsv)"));
    };
    return env;
}
