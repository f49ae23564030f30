#pragma once

#include "screens/prescriptions/prescription_screens_environment.h"

class ClinicUserStore;
class DrugDatabaseService;
class LocalDbService;

// The one place where the running program connects the prescription screens to its services:
// the patient store, the last prescription, the document store, the device-local favourites,
// the drug catalogue, the doctor profile, the save dialog and the print preview.
class PrescriptionScreensWiring {
public:
    PrescriptionScreensWiring() = delete;
    // `staff`: the staff roster (who may sign a prescription).
    static PrescriptionScreensEnvironment forLocalDb(LocalDbService& db, DrugDatabaseService& catalogue, ClinicUserStore& staff);
    // The print dialog with its preview over the system's printers.
    static void printWithPreview(QWidget* context, const QString& jobName, std::function<void(QPrinter& printer)> paint);
};
