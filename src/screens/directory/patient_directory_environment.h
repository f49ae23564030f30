#pragma once

#include "runtime/json_value.h"
#include "screens/patients/patient_screens_environment.h"
#include "services/clinical_file_save.h"
#include "services/patients/patient_member_page.h"
#include "services/security/privileged_action_grant.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class AppEventBus;
class CsvImportCoordinator;
class QWidget;

// What the patient directory needs of the services, handed in so that tests drive it over a
// database of their own. The picker runs on the UI thread; everything else off it.
struct PatientDirectoryEnvironment {
    // Whether the signed-in staff role may export patient records (none: every role may).
    std::function<bool()> mayExportRecords;
    using Binding = PatientScreensEnvironment::Binding;

    // The directory rows: at most 100 without a query, 50 with one (throws while closed).
    std::function<QList<JsonObject>(const QString& query)> readDirectory;
    // Every live patient as the members of its map, in pages of at most 500, from the database
    // open when it is called.
    std::function<void(const std::function<bool(const PatientMemberPage& page)>& onPage)> streamAllPatients;
    // The binding the directory pins, and whether a tenant rebinding is under way.
    std::function<Binding()> binding;
    std::function<bool()> rebinding;
    // Where the directory hears of changes ("local_db_binding_changed", "patient_updated", ...).
    AppEventBus* bus = nullptr;
    // The presence-confirmed grant for exporting every patient, bound to the digest, and its
    // redemption just before the file is written (both throw PrivilegedActionDenied).
    std::function<PrivilegedActionGrant(const QByteArray& digest)> authorizeExport;
    std::function<void(const PrivilegedActionGrant& grant, const QByteArray& digest)> consumeExport;
    // The atomic save through a writer (ClinicalFileSave::viaPath by default).
    std::function<ClinicalFileSaveResult(const QString& title, const QString& suggestedName,
                                         const ClinicalFileSave::Writer& writer, const QStringList& extensions,
                                         const ClinicalFileSave::IsCurrent& isCurrent)>
        saveViaPath;
    // A new CSV import coordinator over the open database (throws while closed).
    std::function<std::unique_ptr<CsvImportCoordinator>()> createImportCoordinator;
    // The file chooser for an import (UI thread): the chosen path, or empty when cancelled.
    std::function<QString(QWidget* parent)> pickImportFile;
};
