#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class Database;
class LocalDbService;

// Files images picked on the patient record hub as the patient's documents, one after the
// other: read (at most 16 MiB, at most 100 images a run, as registration allows), compressed
// to a document photo, hashed, sealed under the patient's "documents" folder as "doc_<uuid>.jpg",
// recorded as a "document" with a write guard, offered to peers and queued for upload. The run
// is tied to the clinic context it started in (`current`): when it stops holding, the run
// stops at its next step. A sealed file whose record could not be written is deleted again,
// and a file is offered to peers only once its record is written, so no file is left or sent
// that the patient's documents do not list. Synchronous; called off the UI thread. The next
// image is read and compressed on a helper thread while the one before it is being stored
// (those two steps store nothing), so the disk's waits overlap the decoding.
class PatientDocumentIntake {
public:
    static constexpr qint64 kMaxSourceBytes = 16 * 1024 * 1024;
    static constexpr int kMaxImages = 100;

    struct Dependencies {
        // The file's bytes, or none when it cannot be read or is larger than the cap. `readFile`
        // and `compress` run on the run's helper thread, one image ahead of the storing.
        std::function<std::optional<QByteArray>(const QString& path, qint64 maxBytes)> readFile;
        std::function<std::optional<QByteArray>(const QByteArray& bytes)> compress;
        std::function<QString(const QString& fileName, const QString& patientNumber)> relativePath;
        std::function<QString(const QString& relativePath)> absolutePath;
        std::function<void(const QString& file, const QString& relativePath, const QByteArray& bytes)> writeSealed;
        std::function<void(const QString& file)> removeSealed;
        // True when the row was written; `guard` is evaluated inside the store's transaction.
        std::function<bool(const QString& id, const QString& fileName, const QString& relativePath,
                           const QString& patientNumber, const QString& contentHash, std::function<bool()> guard)>
            record;
        // Offers a recorded file to peer devices; null while this build has no peer media.
        std::function<void(const QString& relativePath, const QByteArray& bytes)> offerToPeers;
        // Queues a recorded file's upload; null when `record` queues it in the row's own commit
        // (the program's wiring does).
        std::function<void(const QString& fileName, const QString& relativePath, const QString& patientNumber)> enqueueUpload;
        // The next document id (a lower-case version 4 UUID).
        std::function<QString()> newId;
    };

    struct Report {
        int saved = 0;
        QStringList failed;  // "Selected image n" or the file name, in pick order
        bool stopped = false;  // the clinic context changed
        QStringList recordedFiles;  // relative paths of the recorded documents
        // The type of a failure that ended the run while its context still held; what was saved
        // before it stays counted.
        QString error;
    };

    explicit PatientDocumentIntake(Dependencies deps);
    // The program's wiring over the database service and the sealed media store.
    static Dependencies dependenciesFor(LocalDbService& db);
    static PatientDocumentIntake forLocalDb(LocalDbService& db) { return PatientDocumentIntake(dependenciesFor(db)); }

    // `current` is asked before every step; the run stops (Report::stopped) when it is false. A
    // failure that ends the run is reported, never thrown, so that the count of what was saved
    // before it reaches the hub: after a context change (the failure is then most often caused
    // by it) as a stopped run, otherwise in Report::error.
    Report run(const QStringList& paths, const QString& patientNumber, const std::function<bool()>& current) const;

    // The message shown after a run ("N document(s) saved.", ...); for a stopped run the text the
    // hub shows in place of the record.
    static QString message(const Report& report);
    static bool isError(const Report& report) { return !report.failed.isEmpty() || !report.error.isEmpty(); }

private:
    Dependencies _deps;
};
