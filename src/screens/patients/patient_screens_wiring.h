#pragma once

#include "screens/patients/patient_screens_environment.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

class DocumentTextRecognizer;
class LocalDbService;

// The one place where the running program connects the patient record screens to its
// services: the patient store over the database service's commit path, the media store, the
// pincode directory, the clinical search index, the file dialogs and the text recognition.
class PatientScreensWiring {
public:
    PatientScreensWiring() = delete;
    // What a verified photo is handed to once it is saved (media signalling's broadcastMedia:
    // the Drive backup row, the memory cache, the offer to LAN peers); none: nothing.
    using MediaBroadcast = std::function<void(const QString& relativePath, const QByteArray& bytes)>;
    // `recognizer`: the text recognition of scanned documents (none: no text is read).
    static PatientScreensEnvironment forLocalDb(LocalDbService& db, MediaBroadcast broadcastMedia = {},
                                                std::shared_ptr<const DocumentTextRecognizer> recognizer = nullptr);
};
