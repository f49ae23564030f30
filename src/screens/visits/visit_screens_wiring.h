#pragma once

#include "screens/visits/visit_screens_environment.h"

#include <memory>

class ClinicUserStore;
class LocalDbService;
class NoteTemplateStore;
class TeleconsultLauncher;

// The one place where the running program connects the visit note screens to its services: the
// visit and patient stores of the database service, its settings and doctor profile, the note
// templates, the teleconsult hand-off, the save dialog and the print preview. `plugLaunchers`
// plugs the visit note into the patient record hub's launcher table, so that every caller that
// opens a visit note through it (the timeline, the day's appointments) gets this screen.
class VisitScreensWiring {
public:
    VisitScreensWiring() = delete;
    // The clinic's note templates, the teleconsult hand-off and the staff roster (all set).
    struct Parts {
        std::shared_ptr<NoteTemplateStore> templates;
        std::shared_ptr<TeleconsultLauncher> teleconsult;
        ClinicUserStore* staff = nullptr;
    };
    static VisitScreensEnvironment forLocalDb(LocalDbService& db, Parts parts);
    // Plugs PatientHubScreen::visitNote over `environment`; the launch names the patient and
    // carries the visit id as its entity id.
    static void plugLaunchers(VisitScreensEnvironment environment);
};
