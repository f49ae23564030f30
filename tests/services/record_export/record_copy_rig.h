#pragma once

// A clinic database with the program's composition for the patient record copy: the record
// services, the staff roster's backend with its access log in the database, and the process's
// privileged action guard over the guard rig's presence key. The save dialog answers what the
// test scripts, and a SQL function lets a test clear sensitive memory in the middle of a read.

#include "app/clinic_user_composition.h"
#include "app/local_db_composition.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/clinical_file_save.h"
#include "services/clinical_file_save_dialog.h"
#include "services/registry/external_url_launcher.h"
#include "services/security/privileged_guard_rig.h"
#include "services/sensitive_memory_cache_registry.h"
#include "support/test_clinic_database.h"

#include <QDir>
#include <QFile>
#include <functional>
#include <optional>
#include <sqlite3.h>

namespace recordcopy {

// Answers the save dialog: the path (none: cancelled), after running `onPick`.
class ScriptedSaveDialog final : public ClinicalFileSaveDialog {
public:
    std::optional<QString> answer;
    std::function<void()> onPick;
    QString title;
    QString suggested;
    int asked = 0;
    std::optional<QString> pickSavePath(const QString& dialogTitle, const QString& suggestedFileName, FileType,
                                        const QStringList&, const QByteArray*) override
    {
        ++asked;
        title = dialogTitle;
        suggested = suggestedFileName;
        if (onPick)
            onPick();
        return answer;
    }
};

class NoUrls final : public ExternalUrlLauncher {
public:
    bool openExternal(const QUrl&) override { return true; }
};

struct Clinic {
    TestClinicDatabase clinic;
    guardtest::Rig rig;
    guardtest::ProcessGuard guard{rig};
    std::shared_ptr<ScriptedSaveDialog> dialog = std::make_shared<ScriptedSaveDialog>();
    QTemporaryDir out;
    // Called once by the SQL function halvyra_test_hook() (see hookTable).
    std::function<void()> hook;

    Clinic()
    {
        LocalDbComposition::installRecordServices(clinic.db(), std::make_shared<NoUrls>());
        ClinicUserStore::shared().configure(ClinicUserComposition::backend(clinic.db(), PrivilegedActionGuard::instance()));
        ClinicUserStore::shared().resetForTests();
        ClinicalFileSave::setDialog(dialog);
        dialog->answer = out.filePath(QStringLiteral("halvyra-patient-record.zip"));
    }
    // Where a save lands when the dialog answers (kept apart: a case may take the answer away).
    const QString chosenPath = out.filePath(QStringLiteral("halvyra-patient-record.zip"));
    ~Clinic()
    {
        ClinicalFileSave::setDialog(nullptr);
        ClinicUserStore::shared().configure({});
    }

    LocalDbService& db() { return clinic.db(); }
    QString savedPath() const { return chosenPath; }
    QStringList filesInOut() const
    {
        return QDir(out.path()).entryList(QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot);
    }
    // The rows of the access log: action | entity type | entity id.
    QStringList auditRows()
    {
        QStringList rows;
        for (const SqlRow& r : db().database()->query(
                 QStringLiteral("SELECT action, entity_type, entity_id FROM access_log WHERE action = 'export_patient_record' ORDER BY id")))
            rows.append(r.at(0).toText() + QStringLiteral(" | ") + r.at(1).toText() + QStringLiteral(" | ")
                        + r.at(2).toText());
        return rows;
    }
    // Reads of `table` by the export run `hook` first: a temporary view shadows the table.
    void hookTable(const QString& table)
    {
        // The sync-state set-up reads every record table; it must be over before the hook is
        // armed, or the set-up's read fires the hook instead of the export's.
        db().waitForSyncStateBootstrap();
        sqlite3* handle = db().database()->handle();
        sqlite3_create_function(
            handle, "halvyra_test_hook", 0, SQLITE_UTF8, this,
            [](sqlite3_context* ctx, int, sqlite3_value**) {
                auto* self = static_cast<Clinic*>(sqlite3_user_data(ctx));
                if (self->hook) {
                    auto h = std::move(self->hook);
                    self->hook = nullptr;
                    h();
                }
                sqlite3_result_int(ctx, 1);
            },
            nullptr, nullptr);
        db().database()->execute(QStringLiteral("CREATE TEMP VIEW ") + table + QStringLiteral(" AS SELECT * FROM main.")
                                 + table + QStringLiteral(" WHERE halvyra_test_hook() = 1"));
    }
};

}  // namespace recordcopy
