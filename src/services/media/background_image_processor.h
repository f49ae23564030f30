#pragma once

#include "services/media/clinical_media_store.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class QThreadPool;

// What the processor reports about one task.
struct ProcessingEvent {
    QString taskId;
    QString kind;  // "prescription"
    QString patientId;
    QString status;  // "processing", "completed" or "failed"
    std::optional<QString> message;
};

// The document a finished task files.
struct PrescriptionScanFiling {
    QString id;
    QString patientId;
    QString fileName;
    QString relativePath;
    QString docType;  // "prescription"
    QString searchTags;  // "prescription handwritten document"
    std::optional<QString> fileContent;  // the recognised text, none when empty
    QString mediaContentHash;
};

// Turns imported prescription scans into filed patient documents, one task at a time, on
// the thread pool (never the UI thread): compress, recognise the text of the scan, seal the
// JPEG into the patient's folder, offer it to peers, file it. Every step re-checks the clinic
// context the task was queued in. A task that fails after its sealed file was written
// removes that file again, so no file is left that no document names.
class BackgroundImageProcessor {
public:
    struct Dependencies {
        std::function<QString(const QString& fileName, const QString& patientId, const QString& kind)> relativePath;
        std::function<QString(const QString& relativePath)> toLocalPath;
        std::function<QString(const QString& sourcePath)> recognizeText;  // "" when nothing was read
        std::function<void(const QString& relativePath, const QByteArray& bytes)> broadcastMedia;
        std::function<bool(const PrescriptionScanFiling& filing)> saveLocalDocument;
        std::function<bool()> tenantBindingTransitionActive;
        QThreadPool* pool = nullptr;  // default: QThreadPool::globalInstance()
    };

    static const QString kGenericFailure;
    static const QString kStoreFailure;

    explicit BackgroundImageProcessor(Dependencies deps);
    ~BackgroundImageProcessor();

    QString enqueuePrescription(const QString& imagePath, const QString& patientId);
    // Listeners see the events emitted after they subscribe (on the thread that emits).
    void subscribe(std::function<void(const ProcessingEvent&)> listener);
    QSet<QString> pendingPrescriptionTaskIds(const QString& patientId) const;
    // Blocks until the queue is empty and no task runs.
    void waitUntilIdle();

private:
    struct Task {
        QString id;
        QString kind;
        QString path;
        QString patientId;
        ClinicalMediaStore::Binding binding;
    };

    void processNext();
    void processPrescription(const Task& task);
    void checkContext(const Task& task) const;
    void emitEvent(const ProcessingEvent& event);

    Dependencies _deps;
    mutable std::mutex _mutex;
    std::condition_variable _idle;
    std::deque<Task> _queue;
    bool _busy = false;
    QHash<QString, QString> _pending;  // task id -> patient id
    std::vector<std::function<void(const ProcessingEvent&)>> _listeners;
};
