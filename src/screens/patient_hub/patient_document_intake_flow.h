#pragma once

#include "services/patients/patient_document_intake.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>

class LocalDbService;
class QWidget;

// "Add document" on the patient record hub: the source sheet (digital prescription, captured
// prescription photos, the gallery), the multi-pick and the intake run, with the report after it.
// One per hub (a child of it, found again by `of`); while a run stores, `isRunning` holds and the
// hub shows its button busy as "Adding document". The run is tied to the hub's patient and the
// clinic context taken before the sheet opens; when it changes the run stops and the hub shows
// "Upload stopped. ..." in place of the record.
class PatientDocumentIntakeFlow : public QObject {
    Q_OBJECT
public:
    // What the hub lends the flow (UI thread).
    struct Hub {
        std::function<bool()> canUsePatient;
        std::function<QString()> patientNumber;
        std::function<void(const QString& message, bool error)> showSnack;
        std::function<void()> reloadPatient;
        std::function<void(const QString& message)> showUnavailable;
        std::function<void()> createDigitalPrescription;
        std::function<QStringList(QWidget* parent)> pickImages;
        std::function<void()> changed;  // the running flag changed
    };
    // What the flow needs of the services (the hub's environment carries them; off the UI thread).
    struct Services {
        // The clinic context: an identity that changes with a new handle or read binding, and
        // whether a tenant rebinding is under way.
        std::function<std::uint64_t()> context;
        std::function<bool()> rebinding;
        std::function<PatientDocumentIntake::Report(const QStringList& paths, const QString& patientNumber,
                                                    const std::function<bool()>& current)>
            run;
        // Hands a prescription photo to the background processor; null when this build runs none.
        std::function<void(const QString& path, const QString& patientNumber)> enqueuePrescription;

        // Over the database service (its read binding generation moves with every new handle).
        static Services forLocalDb(LocalDbService& db);
    };

    // The hub's flow; the first call makes it with `hooks` and `services`, later calls find it.
    static PatientDocumentIntakeFlow* of(QWidget* hub, Hub hooks, Services services = {});

    void start();
    bool isRunning() const { return _running; }

Q_SIGNALS:
    void finished();

private:
    PatientDocumentIntakeFlow(QWidget* hub, Hub hooks, Services services);
    void store(const QStringList& paths, const QString& number, std::uint64_t context);
    void capturePrescriptions();
    void setRunning(bool running);

    QWidget* _hub;
    Hub _hooks;
    Services _services;
    bool _running = false;
};
