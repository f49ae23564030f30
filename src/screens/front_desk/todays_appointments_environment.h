#pragma once

#include "services/clinical_file_save_result.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class AppEventBus;
class AppointmentService;
class ClinicHolidayService;
class Clock;
class LocalDbService;
class MessageTemplateService;
class QWidget;
class WhatsAppLauncher;
struct PatientScreensEnvironment;

// What today's appointments and the waitlist screen need of the services, handed in so that
// tests drive the screens over a database, a URL launcher and a file dialog of their own.
// Database, template, hand-off and file calls run off the UI thread; the others on it.
struct TodaysAppointmentsEnvironment {
    LocalDbService* db = nullptr;
    // The public holidays of this device (null: no holiday names).
    std::function<ClinicHolidayService*()> holidays;
    std::function<AppointmentService&()> appointments;
    std::function<WhatsAppLauncher&()> launcher;
    std::function<MessageTemplateService&()> templates;
    AppEventBus* bus = nullptr;
    std::shared_ptr<const Clock> clock;
    // What the patient record screens opened from a card (a visit note) are handed.
    const PatientScreensEnvironment* patients = nullptr;
    // Opens the patient's record over the screen (UI thread).
    std::function<void(QWidget* context, const QString& patientId)> openPatient;
    // The clipboard; false when the text could not be put there.
    std::function<bool(const QString& text)> copyText;
    // Saves bytes where the user chooses (ClinicalFileSave::bytes in the program).
    std::function<ClinicalFileSaveResult(const QByteArray& bytes, const QString& dialogTitle,
                                         const QString& suggestedFileName, const QStringList& extensions)>
        saveFile;
};
