#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class LocalDocumentStore;
class StoragePathManager;

// The PDF a digital prescription was issued with, kept so that a reprint or a share hands on
// the page that named the doctor who issued it, never one made again with whoever the doctor
// profile names today. The first PDF made of a prescription (when it is saved, else at its
// first print or share) is sealed under the patient's documents folder and recorded as the
// patient's "prescription_pdf" document "RXPDF-<prescription id>" with the file's content
// hash, so that it syncs with its file and every device proves the file it receives. A copy on
// record is never replaced. Calls are synchronous and run off the UI thread.
class PrescriptionFiling {
public:
    struct Dependencies {
        std::function<LocalDocumentStore*()> documents;           // null while no database is open
        std::function<const StoragePathManager*()> storagePaths;  // null while no database is open
        // The sealed write and read (ClinicalMediaStore::writeFile and readFile by default).
        std::function<void(const QString& file, const QString& relativePath, QByteArrayView bytes)> writeSealed;
        std::function<std::optional<SecureBuffer>(const QString& file, const QString& relativePath)> readSealed;
        std::shared_ptr<const Clock> clock;  // default: the system clock
    };

    enum class State {
        none,       // no copy on record: the prescription predates filing, or none was made yet
        elsewhere,  // on record, but its file is not on this device (yet) or fails its hash
        ready,      // `pdf` holds the filed copy
    };
    struct Copy {
        State state = State::none;
        QByteArray pdf;
    };

    explicit PrescriptionFiling(Dependencies dependencies);

    static QString docType();                                     // "prescription_pdf"
    static QString documentIdFor(const QString& prescriptionId);  // "RXPDF-<prescription id>"

    // The copy on record for the prescription document `prescriptionId`.
    Copy filed(const QString& prescriptionId) const;
    // Seals `pdf` and records it as the prescription's copy, unless one is on record already
    // (then that one is answered, as `filed` gives it). When the store refuses the record the
    // sealed file is removed and `pdf` comes back with the state none. Other failures are
    // thrown after the sealed file has been removed.
    Copy file(const QString& prescriptionId, const QString& patientNumber, const QString& name, const QByteArray& pdf) const;

private:
    Dependencies _deps;
};
