/*
 * Queues prescription scans and works them off one by one in a single pool job, which ends when
 * the queue is empty and is started again by the next enqueue. Each task is compressed, read for
 * text, sealed to disk, filed as a document and then offered to peers, with the clinic binding
 * checked between the steps. Listeners learn the progress through events, which also maintain the
 * map of pending tasks. One mutex guards the queue, the busy flag, the pending map and the
 * listeners.
 */
#include "services/media/background_image_processor.h"

#include "runtime/debug_log.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/compression_engine.h"
#include "services/media/clinical_media_content_hash.h"

#include <QFile>
#include <QThreadPool>

const QString BackgroundImageProcessor::kGenericFailure = QStringLiteral(
    "Image processing could not be completed. Keep the original and review the patient's documents before retrying.");
const QString BackgroundImageProcessor::kStoreFailure = QString::fromUtf8(
    "The prescription image could not be stored on this device. Nothing was filed \u2014 please capture or import it again.");

namespace {
const QString kKind = QStringLiteral("prescription");

// A failure of the sealed write or the offer to peers, reported with its own message.
struct StoreFailed {
    const char* type;
};
} // namespace

BackgroundImageProcessor::BackgroundImageProcessor(Dependencies deps) : _deps(std::move(deps))
{
    if (!_deps.pool)
        _deps.pool = QThreadPool::globalInstance();
}

// The pool job captures this, so destruction waits until the queue is drained and the job has
// finished.
BackgroundImageProcessor::~BackgroundImageProcessor() { waitUntilIdle(); }

void BackgroundImageProcessor::subscribe(std::function<void(const ProcessingEvent&)> listener)
{
    std::lock_guard lock(_mutex);
    _listeners.push_back(std::move(listener));
}

QSet<QString> BackgroundImageProcessor::pendingPrescriptionTaskIds(const QString& patientId) const
{
    std::lock_guard lock(_mutex);
    QSet<QString> ids;
    for (auto it = _pending.cbegin(); it != _pending.cend(); ++it)
        if (it.value() == patientId)
            ids.insert(it.key());
    return ids;
}

// Must not be called from a listener during a task: that runs on the worker, whose own _busy flag
// would never clear.
void BackgroundImageProcessor::waitUntilIdle()
{
    std::unique_lock lock(_mutex);
    // Both conditions are needed, because a task leaves the queue before it is processed.
    _idle.wait(lock, [&] { return !_busy && _queue.empty(); });
}

void BackgroundImageProcessor::emitEvent(const ProcessingEvent& event)
{
    std::vector<std::function<void(const ProcessingEvent&)>> listeners;
    {
        // The pending map changes before the listeners are called, so a listener that asks for
        // pending tasks already sees the new state.
        std::lock_guard lock(_mutex);
        if (event.kind == kKind) {
            if (event.status == QLatin1String("processing"))
                _pending.insert(event.taskId, event.patientId);
            else
                _pending.remove(event.taskId);
        }
        listeners = _listeners;
    }
    // Called on a copy and without the lock, so a listener may subscribe or query pending tasks
    // without deadlock.
    for (const auto& listener : listeners)
        listener(event);
}

QString BackgroundImageProcessor::enqueuePrescription(const QString& imagePath, const QString& patientId)
{
    // The binding is captured at enqueue time, so a task that waits while the clinic changes fails
    // its check instead of filing into the new one.
    Task task{SecureRandom::uuidV4(), kKind, imagePath, patientId, ClinicalMediaStore::captureBinding()};
    // Sent before the task is queued. Otherwise a fast worker could report the end first, and the
    // late insert would leave the id pending for good.
    emitEvent({task.id, kKind, patientId, QStringLiteral("processing"), std::nullopt});
    bool start = false;
    {
        std::lock_guard lock(_mutex);
        _queue.push_back(task);
        // Decided under the same lock as the push, and processNext clears _busy under that lock
        // only when the queue is empty. Two quick enqueues therefore start one job: the first sets
        // _busy, the second only appends.
        if (!_busy) {
            _busy = true;
            start = true;
        }
    }
    HV_DEBUG("[BGProcessor] ", QStringLiteral("Enqueued prescription."));
    if (start)
        _deps.pool->start([this] { processNext(); });
    return task.id;
}

void BackgroundImageProcessor::checkContext(const Task& task) const
{
    try {
        if (_deps.tenantBindingTransitionActive && _deps.tenantBindingTransitionActive())
            throw StateError(QStringLiteral("image_processing_clinic_context_changed"));
        // A StateError from this check is replaced by the same code as an active transition, so
        // callers see a single reason for a changed context.
        ClinicalMediaStore::checkBinding(task.binding);
    } catch (const StateError&) {
        throw StateError(QStringLiteral("image_processing_clinic_context_changed"));
    }
}

void BackgroundImageProcessor::processNext()
{
    for (;;) {
        Task task;
        {
            std::lock_guard lock(_mutex);
            if (_queue.empty()) {
                _busy = false;
                _idle.notify_all();
                return;
            }
            task = _queue.front();
            _queue.pop_front();
        }
        try {
            checkContext(task);
            processPrescription(task);
        } catch (const std::exception& error) {
            // Only the type name goes to the log, not the message of the exception.
            const auto* typed = dynamic_cast<const HalvyraError*>(&error);
            HV_DEBUG("[BGProcessor] ", QStringLiteral("Task failed (") + QString::fromUtf8(typed ? typed->typeName() : "exception")
                                           + QStringLiteral(")."));
            emitEvent({task.id, kKind, task.patientId, QStringLiteral("failed"), kGenericFailure});
        }
    }
}

void BackgroundImageProcessor::processPrescription(const Task& task)
{
    const std::optional<QByteArray> jpeg = CompressionEngine::compressDocument(task.path);
    // Compression takes time, so the context is checked again before its result is used.
    checkContext(task);
    if (!jpeg || jpeg->isEmpty()) {
        // Returns instead of throwing, since a throw would make processNext emit a second failed
        // event with the generic message.
        emitEvent({task.id, kKind, task.patientId, QStringLiteral("failed"), QStringLiteral("Compression failed")});
        return;
    }
    const QString hash = clinicalMediaContentHash(*jpeg);
    const QString id = SecureRandom::uuidV4();
    const QString fileName = id + QStringLiteral(".jpg");
    const QString relative = _deps.relativePath(fileName, task.patientId, QStringLiteral("prescriptions"));
    QString text;
    try {
        // Text is read from the source image, not the compressed JPEG. It is optional: a missing
        // source or a failed recognition leaves it empty, and the document is filed without
        // content.
        if (!task.path.trimmed().isEmpty() && QFile::exists(task.path))
            text = _deps.recognizeText(task.path);
    } catch (const std::exception&) {
        text.clear();
    }
    checkContext(task);

    const QString file = _deps.toLocalPath(relative);
    bool written = false;
    // Removes the sealed file this task wrote when nothing files it.
    auto removeOrphan = [&] {
        if (!written)
            return;
        // A failed removal is only logged, so that the task still reports the failure that led
        // here.
        try {
            ClinicalMediaStore::withFilePublication(file, [&] { QFile::remove(file); });
        } catch (const std::exception&) {
            HV_DEBUG("[BGProcessor] ", QStringLiteral("Orphan removal deferred."));
        }
    };
    try {
        ClinicalMediaStore::writeFile(file, relative, *jpeg);
        // Set only after writeFile returns. If the context check below then fails, removeOrphan
        // knows there is a file to delete.
        written = true;
        checkContext(task);
    } catch (const std::exception& error) {
        const auto* typed = dynamic_cast<const HalvyraError*>(&error);
        HV_DEBUG("[BGProcessor] ", QStringLiteral("Native save failed: ") + QString::fromUtf8(typed ? typed->typeName() : "exception"));
        removeOrphan();
        emitEvent({task.id, kKind, task.patientId, QStringLiteral("failed"), kStoreFailure});
        return;
    }
    try {
        const PrescriptionScanFiling filing{id, task.patientId, fileName, relative, kKind,
                                        QStringLiteral("prescription handwritten document"),
                                        text.isEmpty() ? std::nullopt : std::optional<QString>(text), hash};
        // A refusal is turned into an exception so that it shares the cleanup below with a
        // throwing save; processNext then reports the generic failure.
        if (!_deps.saveLocalDocument(filing))
            throw StateError(QStringLiteral("document_filing_unavailable"));
    } catch (...) {
        removeOrphan();
        throw;
    }
    // Peers are offered the file only once its record is written, so nothing is sent that the
    // patient's documents do not list. The record stands whatever becomes of the offer (peers
    // still fetch a missing file through media recovery).
    try {
        // A context change at this point only skips the offer; the task still ends as completed
        // because its document is already filed.
        checkContext(task);
        if (_deps.broadcastMedia)
            _deps.broadcastMedia(relative, *jpeg);
    } catch (const std::exception& error) {
        const auto* typed = dynamic_cast<const HalvyraError*>(&error);
        HV_DEBUG("[BGProcessor] ", QStringLiteral("Offer to peers skipped: ") + QString::fromUtf8(typed ? typed->typeName() : "exception"));
    }
    emitEvent({task.id, kKind, task.patientId, QStringLiteral("completed"), std::nullopt});
}
