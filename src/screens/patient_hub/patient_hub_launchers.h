#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QString>
#include <functional>

class QWidget;
struct PatientScreensEnvironment;

// The screens the patient record hub opens for its patient, one table in code: what each
// needs, what it is handed and what the hub reloads when it closes. An entry whose screen is
// not part of this build has no opener; the hub then opens the "not part of this build" page
// in its place. Another area plugs its screen in with `plug` when it installs its routes
// (docs/ARCHITECTURE.md, "Patient record hub").
enum class PatientHubScreen {
    billForm,
    billHistory,
    prescription,
    certificate,
    consent,
    labResults,
    problemList,
    timeline,
    editPatient,
    visitNote,
    reviewQueue,
};

// What the hub hands an opener.
struct PatientHubLaunch {
    QString patientNumber;  // the number the hub was opened with
    QString patientName;    // by the entry's name rule
    JsonObject patientRow;  // empty while the row is not loaded
    bool admin = false;
    QString entityId;  // the appointment of a visit note
    // The visit's consultation mode (wire form) when a visit note opens the prescription
    // editor; empty from the patient screens.
    QString consultationMode;
    // A stored document the entry's screen is to show (the decoded JSON of a digital
    // prescription opened from the Prescriptions collection); empty for a new one.
    JsonObject document;
    // The hub's usability at the moment it is asked (a write guard for screens that write).
    std::function<bool()> canUsePatient;
    const PatientScreensEnvironment* env = nullptr;
};

// What the hub does when the opened screen closes (its pop result decides the "OnTrue" ones).
enum class PatientHubReload { nothing, patient, patientThenPhotoOnTrue, patientOneSecondLaterOnTrue, conditions };

struct PatientHubLauncher {
    using Opener = std::function<QWidget*(const PatientHubLaunch&)>;
    PatientHubScreen screen;
    QString key;        // object-name stem of the entry ("bill-form", ...)
    QString placeName;  // what staff call the screen, for the "not part of this build" page
    bool needsRow = false;  // without the patient row nothing opens
    // The name handed over: the trimmed "patient_name"/"name" or "Unknown patient"; the
    // prescription editor takes "patient_name", else "name", else "Unknown", untrimmed.
    bool rawName = false;
    PatientHubReload reload = PatientHubReload::nothing;
    Opener open;  // null: not part of this build
};

class PatientHubLaunchers {
public:
    PatientHubLaunchers() = delete;

    static const QList<PatientHubLauncher>& table();
    static const PatientHubLauncher& entry(PatientHubScreen screen);
    // Installs (or, with null, removes) the screen of an entry. UI thread.
    static void plug(PatientHubScreen screen, PatientHubLauncher::Opener open);
    // The page shown for an entry without a screen.
    static QWidget* laterPage(const PatientHubLauncher& launcher);
    // Hands the next launch of an entry a stored document (see PatientHubLaunch::document) with
    // the id of the document row it came from; `takeDocument` answers it once (and the id into
    // `documentId` when given) and forgets it. UI thread.
    static void handDocument(PatientHubScreen screen, JsonObject document, QString documentId = QString());
    static JsonObject takeDocument(PatientHubScreen screen, QString* documentId = nullptr);
    // The name an entry's screen is handed for a row (empty when not loaded).
    static QString nameFor(const PatientHubLauncher& launcher, const JsonObject& row);

private:
    static QList<PatientHubLauncher>& mutableTable();
};
