/*
 * Turns picked image paths into sealed, recorded documents and reports how many were saved and
 * which failed. run() works only through the functions in _deps, which the constructor completes
 * with defaults and dependenciesFor() binds to the local database. One image is prepared ahead on
 * a helper thread while the calling thread seals, records and offers the current one, so only the
 * calling thread touches the report. The context is checked again between steps, and a change
 * travels as DocumentUploadContextChanged to the handlers at the end of run(). message() then
 * words the report.
 */
#include "services/patients/patient_document_intake.h"

#include "runtime/halvyra_error.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/compression_engine.h"
#include "services/local_db/local_db_service.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_document_store.h"
#include "services/patients/document_upload_context_changed.h"
#include "services/storage_path_manager.h"

#include <QFile>
#include <QLoggingCategory>

#include <future>
#include <system_error>

Q_LOGGING_CATEGORY(lcIntake, "halvyra.intake")

namespace {

// A context check that fails counts as a changed context.
bool stillCurrent(const std::function<bool()>& current)
{
    // run() calls this from inside its own catch handlers, where an exception from current would
    // leave run() instead of ending up in the report.
    try {
        return current();
    } catch (...) {
        return false;
    }
}

}  // namespace

// Only readFile, compress and newId get defaults here. offerToPeers and enqueueUpload may stay
// null because run() tests them before calling; the remaining functions are called untested, so
// the caller has to supply them.
PatientDocumentIntake::PatientDocumentIntake(Dependencies deps) : _deps(std::move(deps))
{
    if (!_deps.readFile)
        _deps.readFile = [](const QString& path, qint64 maxBytes) -> std::optional<QByteArray> {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly) || file.size() > maxBytes)
                return std::nullopt;
            // Asks for one byte more than the cap, so a file that grew after the size check comes
            // back as maxBytes + 1 bytes and is refused rather than cut short. An empty result
            // counts as a failure only when the file reports an error.
            QByteArray bytes = file.read(maxBytes + 1);
            if (bytes.size() > maxBytes || (bytes.isEmpty() && file.error() != QFile::NoError))
                return std::nullopt;
            return bytes;
        };
    if (!_deps.compress)
        _deps.compress = [](const QByteArray& bytes) { return CompressionEngine::compressDocumentBytes(bytes); };
    if (!_deps.newId)
        _deps.newId = [] { return SecureRandom::uuidV4().toLower(); };
}

// The functions hold db by reference, so it must outlive the returned Dependencies and each intake
// made from them. readFile, compress and newId are left null for the constructor to fill, and
// offerToPeers and enqueueUpload stay null, which makes run() skip both steps.
PatientDocumentIntake::Dependencies PatientDocumentIntake::dependenciesFor(LocalDbService& db)
{
    Dependencies deps;
    deps.relativePath = [&db](const QString& fileName, const QString& patient) {
        return db.storagePaths().generateRelativePath(fileName, patient, QStringLiteral("documents"));
    };
    deps.absolutePath = [&db](const QString& relative) { return db.storagePaths().resolveToAbsolutePath(relative); };
    deps.writeSealed = [](const QString& file, const QString& relative, const QByteArray& bytes) {
        ClinicalMediaStore::writeFile(file, relative, bytes);
    };
    deps.removeSealed = [](const QString& file) { QFile::remove(file); };
    deps.record = [&db](const QString& id, const QString& fileName, const QString& relative, const QString& patient,
                        const QString& hash, std::function<bool()> guard) {
        LocalDocumentSaveOptions options;
        options.expectedMediaContentHash = hash;
        // The guard is copied into the option and ignores the database handed to it: it asks only
        // whether the clinic context still holds.
        options.writeGuard = [guard](Database&) { return guard(); };
        options.queueUpload = true;
        return db.localDocuments().saveLocalDocument(QStringLiteral("document"), fileName, relative, id, patient,
                                                     QStringLiteral("document photo"), options);
    };
    // The upload is queued by `record`, in the document row's commit.
    return deps;
}

namespace {

// An image made ready for storing: its bytes as they will be sealed (compressed when it decoded)
// and their content hash; none when it was refused or could not be read.
struct PreparedImage {
    // Having no bytes is what marks a failure; overLimit only picks the reason that is logged, and
    // hash stays empty in that case.
    std::optional<QByteArray> bytes;
    QString hash;
    bool overLimit = false;
};

}  // namespace

PatientDocumentIntake::Report PatientDocumentIntake::run(const QStringList& paths, const QString& patientNumber,
                                                         const std::function<bool()>& current) const
{
    Report report;
    auto requireCurrent = [&current] {
        if (!current())
            throw DocumentUploadContextChanged();
    };
    // Reading, compressing and hashing store nothing: the next image goes through them on a
    // helper thread while this one is sealed and recorded. Past the run's cap an image is not
    // read at all.
    const auto prepare = [this](qsizetype i, const QString& path) {
        // Runs on the helper thread, so it hands its result back by value and leaves the report
        // alone. The index counts from 0: with a cap of 100, index 99 is still read and index 100,
        // "Selected image 101", is refused.
        PreparedImage out;
        if (i >= kMaxImages) {
            out.overLimit = true;
            return out;
        }
        out.bytes = _deps.readFile(path, kMaxSourceBytes);
        if (!out.bytes)
            return out;
        // Compression is optional: when it throws or gives none, out.bytes still holds the source
        // bytes and those are stored.
        try {
            if (std::optional<QByteArray> compressed = _deps.compress(*out.bytes))
                out.bytes = std::move(*compressed);
        } catch (const std::exception&) {
        }
        // Hashed after the compression step, because record() passes this hash on as the expected
        // content hash of the bytes that are sealed.
        out.hash = clinicalMediaContentHash(*out.bytes);
        return out;
    };
    // Holds at most one image. get() empties the future before the next image is started, so
    // assigning to it never waits for an earlier task, and it is still valid after the loop only
    // when a prepared image was not collected.
    std::future<PreparedImage> ahead;
    const auto startPreparing = [&](qsizetype i) {
        if (i >= paths.size())
            return;
        try {
            ahead = std::async(std::launch::async, prepare, i, paths.at(i));
        } catch (const std::system_error&) {
            // A deferred task runs inside ahead.get() on the calling thread: the run goes on with
            // the same results, only without the overlap.
            ahead = std::async(std::launch::deferred, prepare, i, paths.at(i));  // no thread to spare
        }
    };
    try {
        requireCurrent();
        startPreparing(0);
        for (qsizetype i = 0; i < paths.size(); ++i) {
            // Names the image in the report until it has an id and a file name, counting from 1:
            // index 0 gives "Selected image 1".
            const QString position = QStringLiteral("Selected image ") + QString::number(i + 1);
            requireCurrent();
            // Past the run's cap, or over the size cap: refused by position before anything is stored.
            PreparedImage image = ahead.get();
            startPreparing(i + 1);
            if (!image.bytes) {
                qCWarning(lcIntake, "Document image read failed (%s).", image.overLimit ? "ImageLimit" : "ReadError");
                report.failed << position;
                continue;
            }
            const QByteArray bytes = std::move(*image.bytes);
            const QString& hash = image.hash;
            // get() may have waited for a slow read or decode, so the context is asked again
            // before an id is drawn.
            requireCurrent();
            const QString id = _deps.newId();
            const QString fileName = QStringLiteral("doc_") + id + QStringLiteral(".jpg");
            const QString relative = _deps.relativePath(fileName, patientNumber);
            requireCurrent();
            QString file;
            bool written = false;
            try {
                file = _deps.absolutePath(relative);
                requireCurrent();
                _deps.writeSealed(file, relative, bytes);
                // Set only once writeSealed has returned, so the handler below removes a file only
                // when this run finished writing it.
                written = true;
                requireCurrent();
            } catch (const std::exception& e) {
                qCWarning(lcIntake, "DetailScreen: document storage failed (%s).", qPrintable(HalvyraError::typeNameOf(e)));
                if (written)
                    _deps.removeSealed(file);
                report.failed << fileName;
                continue;
            }
            requireCurrent();
            bool recorded = false;
            try {
                // A false answer and an exception both leave recorded false, so either way the
                // sealed file is removed and the name reported.
                recorded = _deps.record(id, fileName, relative, patientNumber, hash, current);
            } catch (const std::exception& e) {
                qCWarning(lcIntake, "DetailScreen: document record failed (%s).", qPrintable(HalvyraError::typeNameOf(e)));
            }
            if (!recorded) {
                // Nothing lists this file: it goes again rather than stay behind unlisted.
                _deps.removeSealed(file);
                report.failed << fileName;
                continue;
            }
            // Counted before the offer and the next context check, so a run that stops there still
            // reports this document as saved.
            ++report.saved;
            report.recordedFiles << relative;
            if (_deps.offerToPeers) {
                // The document is already recorded, so a failed offer is logged and does not add
                // it to the failed list.
                try {
                    _deps.offerToPeers(relative, bytes);
                } catch (const std::exception& e) {
                    qCWarning(lcIntake, "DetailScreen: media offer failed (%s).", qPrintable(HalvyraError::typeNameOf(e)));
                }
            }
            requireCurrent();
            if (_deps.enqueueUpload) {
                try {
                    _deps.enqueueUpload(fileName, relative, patientNumber);
                } catch (const std::exception& e) {
                    qCWarning(lcIntake, "DetailScreen: upload enqueue failed (%s).", qPrintable(HalvyraError::typeNameOf(e)));
                }
            }
        }
        // Catches a context that changed during the last image's closing steps, which no further
        // turn of the loop would notice.
        requireCurrent();
    } catch (const DocumentUploadContextChanged&) {
        report.stopped = true;
    } catch (const std::exception& e) {
        // A failure may be a consequence of the context change, so the context is asked once more.
        // Exactly one of stopped and error is set here.
        if (!stillCurrent(current))
            report.stopped = true;
        else
            report.error = HalvyraError::typeNameOf(e);
    } catch (...) {
        if (!stillCurrent(current))
            report.stopped = true;
        else
            report.error = HalvyraError::typeNameOf(std::current_exception());
    }
    // An image still being prepared when the run ended is waited for (its bytes are dropped).
    if (ahead.valid())
        ahead.wait();
    return report;
}

// The order of the tests decides the text: a stopped run comes first even when images failed as
// well. With 2 saved and "Selected image 3" failed, the text starts "2 saved. 1 could not be
// recorded (Selected image 3)".
QString PatientDocumentIntake::message(const Report& report)
{
    if (report.stopped)
        return QStringLiteral("Upload stopped. ") + QString::number(report.saved)
               + QStringLiteral(" document(s) confirmed saved before the clinic context changed. Reopen this patient "
                                "record and review its documents before retrying.");
    if (!report.error.isEmpty())
        return QStringLiteral("Save failed. Please try again.");
    if (!report.failed.isEmpty() && report.saved > 0)
        return QString::number(report.saved) + QStringLiteral(" saved. ") + QString::number(report.failed.size())
               + QStringLiteral(" could not be recorded (") + report.failed.join(QStringLiteral(", "))
               + QStringLiteral(") and are not in this file.");
    if (!report.failed.isEmpty())
        return QStringLiteral("No documents could be stored on this device. Nothing was recorded.");
    return QString::number(report.saved) + QStringLiteral(" document(s) saved.");
}
