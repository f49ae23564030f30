#pragma once

#include "models/doctor_profile.h"
#include "runtime/json_value.h"
#include "services/clinical_file_save_result.h"
#include "services/consultation_mode.h"
#include "services/outreach/whatsapp_launcher.h"
#include "services/visits/key_phrase.h"
#include "services/visits/note_template.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class ClinicUserStore;
class Clock;
class NoteStockRoom;
class QPrinter;
class QWidget;

// What the visit note screens need of the services, handed in so that tests drive them over a
// database, a URL launcher and a save dialog of their own. Store, settings, template and
// hand-off calls run off the UI thread; the ones marked UI thread on it.
struct VisitScreensEnvironment {
    // The staff roster: who is signed in and who may sign (set).
    ClinicUserStore* staff = nullptr;
    // The live appointment row of a visit id, and the live patient of a chart number.
    std::function<std::optional<JsonObject>(const QString& visitId)> appointment;
    std::function<std::optional<JsonObject>(const QString& patientId)> patient;
    // The note store (VisitNoteRecords): its state errors reach the caller.
    std::function<void(const QString& visitId, const QString& s, const QString& o, const QString& a, const QString& p,
                       const QString& device)>
        saveNote;
    // True when this call signed the note.
    std::function<bool(const QString& visitId, const QString& signedBy)> signNote;
    std::function<void(const QString& visitId, const QString& author, const QString& device, const QString& text)>
        addAddendum;
    std::function<std::optional<JsonObject>(const QString& patientId, const QString& visitId)> lastSignedNote;
    std::function<void(const QString& visitId, ConsultationMode mode)> setMode;
    std::function<std::optional<QString>(const QString& key)> setting;
    std::function<DoctorProfile()> doctorProfile;
    std::function<QList<NoteTemplate>()> templates;
    std::function<QList<KeyPhrase>()> phrases;
    // The teleconsult hand-off (TeleconsultLauncher).
    std::function<WhatsAppLaunchResult(const QString& doctorName, ConsultationMode mode, const QString& phone)> message;
    std::function<WhatsAppLaunchResult(const QString& phone)> call;
    // The store room the note dispenses from; null while the clinic has none on this device.
    std::shared_ptr<NoteStockRoom> stock;
    // The clinic's clock, for the moment a batch is chosen (null: the system clock).
    std::shared_ptr<const Clock> clock;
    // Asks where to save and writes the bytes (the share sheet's stand-in on the desktop).
    std::function<ClinicalFileSaveResult(const QByteArray& bytes, const QString& title, const QString& suggestedName,
                                         const QStringList& extensions)>
        saveFile;
    // UI thread: the print dialog with its preview; `paint` draws the pages on the printer the
    // user chose (it is not called when the preview is closed without printing).
    std::function<void(QWidget* context, const QString& jobName, std::function<void(QPrinter& printer)> paint)> printPreview;
    // UI thread: the template fill screen over `context`; `done` gets the composed sections, or
    // none when it was left without adding.
    std::function<void(QWidget* context, const NoteTemplate& noteTemplate,
                       std::function<void(std::optional<QMap<QString, QString>>)> done)>
        fillTemplate;
};
