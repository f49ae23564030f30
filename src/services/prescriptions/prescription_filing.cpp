/*
 * Files the PDF of a prescription once and gives that same copy back later. The document id is
 * derived from the prescription id, so looking up that id tells whether a copy exists. Filing
 * writes the sealed file first and the record second, and removes the file again when the record
 * is not made. Reading goes the other way, from record to file, and hands out the bytes only when
 * their hash matches the recorded one.
 */
#include "services/prescriptions/prescription_filing.h"

#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_document_store.h"
#include "services/media/local_document_version_changed.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_stored_row.h"
#include "storage/database.h"

#include <QFile>

PrescriptionFiling::PrescriptionFiling(Dependencies dependencies) : _deps(std::move(dependencies))
{
    // The system clock is borrowed, not owned, so the shared pointer gets a deleter that does
    // nothing.
    if (!_deps.clock)
        _deps.clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
    if (!_deps.writeSealed)
        _deps.writeSealed = [](const QString& file, const QString& relative, QByteArrayView bytes) {
            ClinicalMediaStore::writeFile(file, relative, bytes);
        };
    if (!_deps.readSealed)
        _deps.readSealed = [](const QString& file, const QString& relative) {
            return ClinicalMediaStore::readFile(file, relative);
        };
}

QString PrescriptionFiling::docType() { return QStringLiteral("prescription_pdf"); }

// The same prescription gives the same id, which is what allows only one copy: "42" and " 42 "
// both give "RXPDF-42".
QString PrescriptionFiling::documentIdFor(const QString& prescriptionId)
{
    return QStringLiteral("RXPDF-") + TextUtils::trim(prescriptionId);
}

PrescriptionFiling::Copy PrescriptionFiling::filed(const QString& prescriptionId) const
{
    // A dependency that was not supplied counts the same as one that returns null.
    LocalDocumentStore* documents = _deps.documents ? _deps.documents() : nullptr;
    const StoragePathManager* paths = _deps.storagePaths ? _deps.storagePaths() : nullptr;
    if (!documents || !paths)
        throw StateError(QStringLiteral("Local database is unavailable."));
    const std::optional<SyncStoredRow> row = documents->getDocumentById(documentIdFor(prescriptionId));
    // A record marked deleted is answered like no record: state none and an empty PDF.
    if (!row || !TextUtils::trim(row->text(QStringLiteral("deleted_at"))).isEmpty())
        return {};
    const QString relative = row->text(QStringLiteral("file_path"));
    const QString hash = TextUtils::trim(row->text(QStringLiteral("media_content_hash")));
    Copy copy;
    // Set before the checks, so that each early return below reports a record whose file cannot be
    // used. Only the last step changes it to ready.
    copy.state = State::elsewhere;
    if (relative.isEmpty())
        return copy;
    std::optional<SecureBuffer> bytes;
    try {
        bytes = _deps.readSealed(paths->resolveToAbsolutePath(relative), relative);
    } catch (...) {
        // Not readable here (not arrived, or sealed for another clinic's key): not a copy.
        return copy;
    }
    if (!bytes || bytes->isEmpty())
        return copy;
    // A record without a hash is refused too, since nothing would prove that the bytes are the
    // ones filed.
    if (hash.isEmpty() || clinicalMediaContentHash(bytes->view()) != hash)
        return copy;
    copy.pdf = bytes->toByteArray();
    copy.state = State::ready;
    return copy;
}

PrescriptionFiling::Copy PrescriptionFiling::file(const QString& prescriptionId, const QString& patientNumber,
                                                  const QString& name, const QByteArray& pdf) const
{
    LocalDocumentStore* documents = _deps.documents ? _deps.documents() : nullptr;
    const StoragePathManager* paths = _deps.storagePaths ? _deps.storagePaths() : nullptr;
    if (!documents || !paths)
        throw StateError(QStringLiteral("Local database is unavailable."));
    const QString id = documentIdFor(prescriptionId);
    // Answered before anything is written. The copy on record may be elsewhere, so the caller must
    // check the state and not assume that it got a PDF.
    if (documents->getDocumentById(id))
        return filed(prescriptionId);
    QString relative;
    QString absolute;
    // A file of this device already under the name is never overwritten.
    for (std::int64_t ms = _deps.clock->now().millis();; ++ms) {
        const QString fileName = QStringLiteral("RX-") + QString::number(ms) + u'-'
                                 + ByteCodecs::hexEncode(SecureRandom::bytes(4)) + QStringLiteral(".pdf");
        relative = paths->generateRelativePath(fileName, patientNumber, QStringLiteral("documents"));
        absolute = paths->resolveToAbsolutePath(relative);
        if (!QFile::exists(absolute))
            break;
    }
    bool recorded = false;
    try {
        // Written before the record, so that no record is made for a file that failed to be
        // written. From here on, each path that ends without a record must remove the file.
        _deps.writeSealed(absolute, relative, pdf);
        LocalDocumentSaveOptions options;
        // The hash covers the PDF itself, not its sealed form, because filed compares it with the
        // bytes after opening the seal.
        options.expectedMediaContentHash = clinicalMediaContentHash(pdf);
        // Two saves racing on one device: the one that commits second leaves the first in place.
        options.versionPrecondition = [id](Database& tx) {
            return tx.query(QStringLiteral("SELECT 1 FROM local_documents WHERE id = ?"), {id}).isEmpty();
        };
        recorded = documents->saveLocalDocument(docType(), name, relative, id, patientNumber,
                                                QStringLiteral("prescription pdf"), options);
    } catch (const LocalDocumentVersionChanged&) {
        // This call lost the race: its own file goes, and the winner's copy is answered.
        QFile::remove(absolute);
        return filed(prescriptionId);
    } catch (...) {
        QFile::remove(absolute);
        throw;
    }
    // The PDF is still returned so that the caller can print or share it, but state none says that
    // it was not filed.
    if (!recorded) {
        QFile::remove(absolute);
        return Copy{State::none, pdf};
    }
    return Copy{State::ready, pdf};
}
