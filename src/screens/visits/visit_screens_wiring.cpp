/*
 * Fills a VisitScreensEnvironment with closures over the live services and plugs the note screen
 * into the patient hub. Each database closure goes to the service when a screen calls it, not
 * while the environment is being put together. Those closures hold the service by reference, so it
 * has to outlive the environment and its copies, while the template store and the teleconsult
 * launcher are shared and stay alive with them. plugLaunchers() takes the finished environment and
 * keeps a copy for later launches.
 */
#include "screens/visits/visit_screens_wiring.h"

#include "screens/note_templates/note_template_screen.h"
#include "screens/patient_hub/patient_hub_launchers.h"
#include "screens/visits/encounter_note_screen.h"
#include "services/clinical_file_save.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/patients/patient_record_reader.h"
#include "services/patients/patient_records.h"
#include "services/stock/stock_store.h"
#include "services/stock/store_room_note_stock.h"
#include "services/visits/appointment_records.h"
#include "services/visits/note_template_store.h"
#include "services/visits/teleconsult_launcher.h"
#include "services/visits/visit_note_records.h"
#include "runtime/clock.h"
#include "runtime/state_error.h"

#include <QPrintPreviewDialog>
#include <QPrinter>

namespace {

const QString kUnavailable = QStringLiteral("The clinical database is not available. Try again.");

}  // namespace

VisitScreensEnvironment VisitScreensWiring::forLocalDb(LocalDbService& db, Parts parts)
{
    VisitScreensEnvironment env;
    env.staff = parts.staff;
    env.stock = std::make_shared<StoreRoomNoteStock>(std::make_shared<StockStore>(db));
    // The database is tested at each call rather than here, so one opened after the wiring is
    // picked up without building the environment again. While it is closed the read gives an empty
    // optional.
    env.appointment = [&db](const QString& id) -> std::optional<JsonObject> {
        if (!db.database())
            return std::nullopt;
        return db.records().appointments().getAppointment(id);
    };
    env.patient = [&db](const QString& id) -> std::optional<JsonObject> {
        if (!db.database())
            return std::nullopt;
        return db.patients().reader().getPatient(id);
    };
    env.saveNote = [&db](const QString& id, const QString& s, const QString& o, const QString& a, const QString& p,
                         const QString& device) {
        if (!db.database())
            throw StateError(kUnavailable);
        db.records().visitNotes().saveEncounterNote(id, s, o, a, p, device);
    };
    // False already means that this call did not sign the note, so a closed database has to throw
    // to be told apart from that.
    env.signNote = [&db](const QString& id, const QString& signedBy) {
        if (!db.database())
            throw StateError(kUnavailable);
        return db.records().visitNotes().signEncounterNote(id, signedBy);
    };
    env.addAddendum = [&db](const QString& id, const QString& author, const QString& device, const QString& text) {
        if (!db.database())
            return;
        db.records().visitNotes().addEncounterAddendum(id, author, device, text);
    };
    env.lastSignedNote = [&db](const QString& patientId, const QString& visitId) -> std::optional<JsonObject> {
        if (!db.database())
            return std::nullopt;
        return db.records().visitNotes().lastSignedNoteFor(patientId, visitId);
    };
    env.setMode = [&db](const QString& id, ConsultationMode mode) {
        if (!db.database())
            throw StateError(kUnavailable);
        db.records().appointments().setConsultationMode(id, mode);
    };
    env.setting = [&db](const QString& key) { return db.getSetting(key); };
    // The pointer only borrows the service's clock: its deleter does nothing, because the default
    // one would delete the clock when the last copy of the environment went.
    env.clock = std::shared_ptr<const Clock>(&db.clock(), [](const Clock*) {});
    env.doctorProfile = [&db] { return db.getDoctorProfile(); };
    env.templates = [templates = parts.templates] { return templates->all(); };
    env.phrases = [templates = parts.templates] { return templates->phrases(); };
    env.message = [teleconsult = parts.teleconsult](const QString& name, ConsultationMode mode, const QString& phone) {
        return teleconsult->messageWithResult(name, mode, phone);
    };
    env.call = [teleconsult = parts.teleconsult](const QString& phone) { return teleconsult->callWithResult(phone); };
    env.saveFile = [](const QByteArray& bytes, const QString& title, const QString& name, const QStringList& extensions) {
        return ClinicalFileSave::bytes(bytes, title, name, extensions);
    };
    // The dialog keeps only a raw pointer to the printer, so the connected lambda holds the shared
    // one and releases it when the closed dialog is deleted. open() returns at once, which is why
    // nothing here may live on the stack. The signal comes whenever the preview needs its pages,
    // so `paint` can run more than once for one dialog and must draw the same pages each time.
    env.printPreview = [](QWidget* context, const QString& jobName, std::function<void(QPrinter&)> paint) {
        auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
        printer->setDocName(jobName);
        auto* preview = new QPrintPreviewDialog(printer.get(), context ? context->window() : nullptr);
        preview->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(preview, &QPrintPreviewDialog::paintRequested, preview,
                         [paint, printer](QPrinter* target) { paint(*target); });
        preview->open();
    };
    env.fillTemplate = [](QWidget* context, const NoteTemplate& noteTemplate,
                          std::function<void(std::optional<QMap<QString, QString>>)> done) {
        NoteTemplateScreen::open(context, noteTemplate, std::move(done));
    };
    return env;
}

void VisitScreensWiring::plugLaunchers(VisitScreensEnvironment environment)
{
    // Each launch builds a new screen from the captured copy, so a later install() does not change
    // what is opened here. The patient environment is copied too, and the screen does not depend
    // on the launch object afterwards.
    PatientHubLaunchers::plug(PatientHubScreen::visitNote, [environment](const PatientHubLaunch& launch) -> QWidget* {
        std::optional<PatientScreensEnvironment> patientEnv;
        if (launch.env)
            patientEnv = *launch.env;
        return new EncounterNoteScreen(environment, launch.entityId, launch.patientName,
                                       std::move(patientEnv));
    });
}
