/*
 * Builds the closures the problem list screen works through, and registers a factory that opens
 * the screen from the patient hub. One condition store is shared by the read, tag, save and
 * resolve closures and lives until the last copy of them is gone. The database and the staff
 * roster are held by reference, so both must outlive every copy of the environment.
 */
#include "screens/problem_list/problem_list_wiring.h"

#include "screens/patient_hub/patient_hub_launchers.h"
#include "screens/problem_list/problem_list_screen.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/conditions/condition_store.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "runtime/state_error.h"

ProblemListEnvironment ProblemListWiring::forLocalDb(LocalDbService& db, ClinicUserStore& staff, int cap)
{
    auto store = std::make_shared<ConditionStore>(ConditionStore::forLocalDb(db, cap));
    ProblemListEnvironment env;
    env.read = [store](const QString& number) { return store->forPatientResult(number); };
    env.tags = [store, &db] {
        // Tested on each call, not at wiring time, so the environment can be built before the
        // database is open.
        if (!db.database())
            throw StateError(QStringLiteral("Database is not initialized."));
        return store->tags();
    };
    env.save = [store](const std::optional<QString>& id, const QString& label, const QString& onset, const QString& number,
                       ConditionStatus status, const QString& tag, const QString& by,
                       const std::optional<LocalWriteBinding>& binding) {
        return store->save(id, label, onset, number, status, tag, by, binding);
    };
    env.resolve = [store](const PatientCondition& condition, const QString& by,
                          const std::optional<LocalWriteBinding>& binding) { return store->resolve(condition, by, binding); };
    env.saveTags = [store](const QStringList& tags) { store->saveTags(tags); };
    // Works out the name at each call. A signed-in name of only spaces counts as none and falls
    // back to the device name; with neither, the result is empty.
    env.recordedBy = [&db, &staff] {
        if (const std::optional<ClinicUser> user = staff.current())
            if (!user->name.trimmed().isEmpty())
                return user->name.trimmed();
        return db.getSetting(QStringLiteral("device_name")).value_or(QString()).trimmed();
    };
    env.captureBinding = [&db] { return db.records().captureBinding(); };
    return env;
}

void ProblemListWiring::plugLaunchers(ProblemListEnvironment environment)
{
    // The screen is created without a parent, so the caller of the launcher has to take ownership.
    PatientHubLaunchers::plug(PatientHubScreen::problemList, [environment](const PatientHubLaunch& launch) -> QWidget* {
        return new ProblemListScreen(environment, launch.patientNumber, launch.patientName);
    });
}
