/*
 * Takes the rows of local_documents.csv one by one and publishes a new document, verifies one the
 * clinic already holds, or turns the row away with a message or a count. The clinic's live
 * documents are loaded first into a map by id, and that map decides between publishing and
 * verifying; each new record joins it, so a repeated id is verified instead of published twice. A
 * new file is prepared in storage, recorded in the database and then reconciled, in that order. A
 * document whose stored file is gone is restored from the bundle and read back. The binding to the
 * clinic's database is asked for again before rows and after slow steps, because it can go stale
 * during the run.
 */
#include "services/legacy_import/vaskeron_document_import.h"

#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/halvyra_error.h"
#include "runtime/secure_buffer.h"
#include "runtime/state_error.h"
#include "services/legacy_import/import_media_environment.h"
#include "services/legacy_import/import_media_publication.h"
#include "services/legacy_import/import_media_repair.h"
#include "services/legacy_import/vaskeron_bundle_layout.h"
#include "services/legacy_import/vaskeron_import_service.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_document_store.h"
#include "services/patient_number.h"
#include "services/patients/patient_photo_records.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"

#include <QCryptographicHash>

namespace {
// "id" must stay first: loadExisting builds its query from this list and takes column 0 as the
// document's id.
const QStringList& existingColumns()
{
    static const QStringList columns{QStringLiteral("id"),         QStringLiteral("patient_id"),
                                     QStringLiteral("doc_type"),   QStringLiteral("file_path"),
                                     QStringLiteral("file_name"),  QStringLiteral("created_at"),
                                     QStringLiteral("updated_at"), QStringLiteral("media_content_hash")};
    return columns;
}

// A database null stays a JSON null, which verifyExisting relies on when it asks whether the
// stored hash is a string. What is neither null, integer nor real is taken as text.
JsonValue jsonOf(const SqlValue& v)
{
    switch (v.type()) {
    case SqlValue::Type::Null:
        return JsonValue();
    case SqlValue::Type::Integer:
        return JsonValue(qint64(v.toInteger()));
    case SqlValue::Type::Real:
        return JsonValue(v.toReal());
    default:
        return JsonValue(v.toText());
    }
}

// "P1\scans\a.jpg" gives "a.jpg"; a path that ends in a slash gives an empty name.
QString lastSegment(const QString& path)
{
    QString p = path;
    p.replace(u'\\', u'/');
    return p.section(u'/', -1);
}

QString sha256Hex(QByteArrayView bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

}  // namespace

SecureBuffer VaskeronDocumentImport::readWhole(const QString& bundleFile) const
{
    // Only a file of a plain folder can be larger: the parts' entries were held to this at their check.
    const qint64 limit = VaskeronBundleLayout::Limits{}.maxEntryBytes;
    // A file that is not there counts as 0 bytes and passes this test; readAll then fails on it,
    // so it gets the "could not be read" sentence.
    if (_run.bundle.fileSize(bundleFile).value_or(0) > limit)
        throw FormatError(QStringLiteral("the export file is larger than Halvyra takes for one document"));
    // Only the StateError is reworded. A FormatError, such as the sentence about a part that
    // changed during the run, passes through as it is.
    try {
        return _run.bundle.readAll(bundleFile, limit);
    } catch (const StateError&) {
        throw StateError(QStringLiteral("the export file could not be read"));
    }
}

// The path comes from a listing made once, so the file itself is looked up again here.
bool VaskeronDocumentImport::isBundleFile(const std::optional<QString>& bundleFile) const
{
    return bundleFile && _run.bundle.isFile(*bundleFile);
}

// Derives an id from the path for a row that has none: "imported_" and the first 32 hex digits of
// the path's SHA-256. The same path gives the same id on a later run, so the document is found
// among the existing ones and not filed again; changing the derivation would break that.
// "P1\a.jpg" and "P1/a.jpg" share an id, but "p1/a.jpg" gets another, because letter case is kept.
// An empty path gives an empty id.
QString VaskeronDocumentImport::syntheticId(const QString& filePath)
{
    QString path = filePath.trimmed();
    path.replace(u'\\', u'/');
    if (path.isEmpty())
        return QString();
    return QStringLiteral("imported_") + sha256Hex(path.toUtf8()).left(32);
}

// Also serves verifyExisting as the test for equal types: two types agree when they share a
// folder, so "profile" matches "profile_photos", and two types unknown here both fall under
// "documents".
QString VaskeronDocumentImport::folderFor(const QString& documentType)
{
    const QString t = documentType.trimmed().toLower();
    if (t == QStringLiteral("prescription") || t == QStringLiteral("prescriptions"))
        return QStringLiteral("prescriptions");
    if (isProfilePhoto(t))
        return QStringLiteral("images");
    return QStringLiteral("documents");
}

bool VaskeronDocumentImport::isProfilePhoto(const QString& documentType)
{
    const QString t = documentType.trimmed().toLower();
    return t == QStringLiteral("profile") || t == QStringLiteral("profile_photo") || t == QStringLiteral("profile_photos");
}

// Fills the map that importRow looks ids up in. Rows marked deleted are left out, so an id held
// only by a deleted document counts as new. The query in publishNew's precondition uses the same
// test for a live row, and the two must stay alike.
void VaskeronDocumentImport::loadExisting()
{
    const LocalDbReadBinding binding = _run.requireBinding();
    for (const SqlRow& row : binding.database()->query(
             QStringLiteral("SELECT ") + existingColumns().join(QStringLiteral(", "))
             + QStringLiteral(" FROM local_documents WHERE deleted_at IS NULL OR deleted_at = ''"))) {
        JsonObject doc;
        for (int i = 0; i < existingColumns().size(); ++i)
            doc.insert(existingColumns()[i], jsonOf(row.at(i)));
        const QString id = row.at(0).toText();
        if (!id.isEmpty())
            _existing.insert(id, doc);
    }
}

void VaskeronDocumentImport::run()
{
    _run.progress(QStringLiteral("Prescriptions..."), 0.62);
    const QList<VaskeronImportRun::Row> rows = _run.readTable(QStringLiteral("local_documents.csv"));
    loadExisting();
    for (int j = 0; j < rows.size(); ++j) {
        // The result is dropped on purpose: the call is made for its check, so that a stale
        // binding is noticed between two rows.
        _run.requireBinding();
        importRow(j, int(rows.size()), rows[j]);
    }
}

// Speaks only at row indexes divisible by 100, and only for rows whose publishing answered true.
// The share runs from 0.62 towards 0.98: index 300 of 600 gives 0.62 + 0.36 * 0.5 = 0.80. The text
// counts the files sealed so far, not the rows passed.
void VaskeronDocumentImport::reportProgress(int index, int rowCount)
{
    if (index % 100 == 0)
        _run.progress(QStringLiteral("Prescriptions: ") + QString::number(_run.report.photosSealed) + QStringLiteral(" of ")
                          + QString::number(rowCount),
                      0.62 + 0.36 * double(index) / double(std::max(rowCount, 1)));
}

// Settles one row. The checks on path and patient come before any look at the file, so a refused
// row reads nothing from the bundle. After them the id decides: unknown ids go to publishNew,
// known ones to verifyExisting.
void VaskeronDocumentImport::importRow(int j, int rowCount, const VaskeronImportRun::Row& row)
{
    ImportReport& report = _run.report;
    const QString path = row.value(QStringLiteral("file_path")).trimmed();
    // An unsafe path ends the row: nothing of it is read, counted or filed.
    if (!path.isEmpty() && !StoragePathManager::isPathSafe(QString(path).replace(u'\\', u'/'))) {
        _run.fail(QStringLiteral("document row ") + QString::number(j + 1)
                  + QStringLiteral(" has an unsafe path and was not imported"));
        return;
    }
    const QString key = path.isEmpty() ? QString() : VaskeronBundleLayout::bundlePathKey(path);
    // Claimed before the patient checks, so the file of a row refused below still counts as named
    // by a row and is not reported as unclaimed as well.
    if (!path.isEmpty())
        _run.claimedPaths.insert(key);
    const QString trimmedId = row.value(QStringLiteral("id")).trimmed();
    const QString id = trimmedId.isEmpty() ? syntheticId(path) : trimmedId;
    const QString patient = PatientNumber::canonical(row.value(QStringLiteral("patient_id")));
    // A row without a patient number passes this check and the two after it; it is turned away for
    // that further down, and only when its document is not here yet.
    if (!patient.isEmpty() && _run.held.contains(patient)) {
        _run.fail(QStringLiteral("file ") + id
                  + QStringLiteral(" was NOT imported: a different patient is already here under the number ") + patient
                  + QStringLiteral(". It is still in the bundle."));
        ++report.photosOfHeldNumbers;
        return;
    }
    if (!patient.isEmpty() && !_run.admitted.contains(patient)) {
        _run.fail(QStringLiteral("file ") + id + QStringLiteral(" was not imported: patient ") + patient
                  + QStringLiteral(" did not import from this bundle. It is still in the bundle."));
        ++report.photosOfRefusedPatients;
        return;
    }
    // The first segment of the path must have the same canonical form as the record's number: for
    // "P1/scan.jpg" the segment compared is "p1", since the key is in lower case.
    if (!patient.isEmpty() && !path.isEmpty() && PatientNumber::canonical(key.section(u'/', 0, 0)) != patient) {
        _run.fail(QStringLiteral("file ") + id
                  + QStringLiteral(" was NOT imported: its archive path names a different patient from its record. It is "
                                   "still in the bundle."));
        return;
    }
    const bool present = row.value(QStringLiteral("file_present")).trimmed().compare(QStringLiteral("yes"), Qt::CaseInsensitive) == 0;
    const QString partFile = row.value(QStringLiteral("part_file")).trimmed();
    // The file as it is in the bundle's "documents" folder (its path in the bundle), found by key:
    // none when no file there has the path's key.
    std::optional<QString> bundleFile;
    if (!path.isEmpty())
        if (const auto found = _run.bundle.findDocument(path))
            bundleFile = VaskeronBundleSource::kDocumentsPrefix + *found;
    // Keeps a path the manifest does not list, which turns the byte checks off, apart from one
    // listed with 0 bytes, which is compared like any other size.
    const std::optional<qint64> declaredBytes =
        _run.manifestBytes.contains(key) ? std::optional<qint64>(_run.manifestBytes.value(key)) : std::nullopt;

    // `known` points into _existing and its object is passed on by reference below, so the
    // verifying path must not insert into the map.
    const auto known = _existing.constFind(id);
    if (id.isEmpty() || known == _existing.constEnd()) {
        if (patient.isEmpty()) {
            _run.fail(QStringLiteral("a file in the bundle (") + (path.isEmpty() ? id : path)
                      + QStringLiteral(") belongs to no patient number and could not be filed. It is still in the bundle; it "
                                       "has not been imported."));
            ++report.photosWithoutPatientNumber;
            return;
        }
        // Only possible when the path is empty too, since a path alone would have produced a
        // synthetic id.
        if (id.isEmpty()) {
            _run.fail(QStringLiteral("document row ") + QString::number(j + 1)
                      + QStringLiteral(" has neither an id nor a file path and was not imported"));
            return;
        }
        // Counted without a failure message: the export itself said that it did not hold this
        // file. Any value of file_present other than "yes", an empty one included, comes here.
        if (!present || path.isEmpty()) {
            ++report.photosNeverExported;
            ++_run.notExported;
            return;
        }
        // The size doubles as the test for presence: there is none when no file matched the path
        // or the matched one is gone.
        const std::optional<qint64> size = bundleFile ? _run.bundle.fileSize(*bundleFile) : std::nullopt;
        if (!size) {
            if (!partFile.isEmpty())
                _run.missingParts.insert(partFile);
            ++report.photosNotInFolder;
            return;
        }
        // Compared before the content is read, so a file of the wrong length is turned away
        // without being loaded.
        if (declaredBytes && *size != *declaredBytes) {
            _run.fail(QStringLiteral("document ") + id
                      + QStringLiteral(" was not imported because its file does not match the byte count in MEDIA_MANIFEST.csv. "
                                       "Send ")
                      + (row.contains(QStringLiteral("part_file")) ? row.value(QStringLiteral("part_file"))
                                                                  : QStringLiteral("that photo part"))
                      + QStringLiteral(" again before deleting the bundle."));
            return;
        }
        if (publishNew(id, patient, path, *bundleFile, row))
            reportProgress(j, rowCount);
        return;
    }

    // An empty type becomes "documents" here, while publishNew records "document"; folderFor sends
    // both to the same folder, so the comparison in verifyExisting still holds.
    const QString documentType = row.value(QStringLiteral("doc_type")).trimmed().isEmpty()
        ? QStringLiteral("documents")
        : row.value(QStringLiteral("doc_type")).trimmed();
    const QString fileName =
        row.contains(QStringLiteral("file_name")) ? row.value(QStringLiteral("file_name")) : lastSegment(path);
    try {
        const bool restored = verifyExisting(*known, documentType, declaredBytes, patient, bundleFile, fileName);
        // Runs only after the stored file has passed its checks, uses the path on record and not
        // the bundle's, and asks for the avatar to be set only where one is missing.
        if (isProfilePhoto(documentType)
            && !stampProfilePhoto(patient, known->value(QStringLiteral("file_path")).toString(), QString(), true))
            _run.fail(QStringLiteral("profile photograph ") + id
                      + QStringLiteral(" was stored but could not be set as the patient avatar"));
        // A restored file counts as sealed but not among the new documents, because its record was
        // already here.
        if (restored)
            ++report.photosSealed;
        else
            ++report.alreadyPresent;
    } catch (...) {
        _run.failWith(QStringLiteral("document ") + id + QStringLiteral(" was NOT verified: "), std::current_exception());
        // The failure is already reported; if the export claimed to hold the file and the bundle
        // lacks it, the row also counts as missing and its part is noted.
        if (!path.isEmpty() && present && !isBundleFile(bundleFile)) {
            if (!partFile.isEmpty())
                _run.missingParts.insert(partFile);
            ++report.photosNotInFolder;
        }
    }
}

// Files one new document. The content is staged under its storage path, the record is saved in a
// transaction that accepts the staged file, and reconcile settles what is left over, after a
// reported failure too. The answer only tells importRow whether to report progress: false when the
// save declined, still true after an exception went to failWith.
bool VaskeronDocumentImport::publishNew(const QString& id, const QString& patient, const QString& path,
                                        const QString& bundleFile, const VaskeronImportRun::Row& row)
{
    ImportReport& report = _run.report;
    const QString rawType = row.value(QStringLiteral("doc_type")).trimmed();
    const bool profile = isProfilePhoto(rawType);
    const QString fileName = row.contains(QStringLiteral("file_name")) ? row.value(QStringLiteral("file_name")) : lastSegment(path);
    // The id in front keeps files of the same name apart: "scan.jpg" under ids a1 and a2 gives
    // "a1_scan.jpg" and "a2_scan.jpg".
    const QString storedName = id + u'_' + (row.contains(QStringLiteral("file_name")) ? row.value(QStringLiteral("file_name")).trimmed()
                                                                                       : lastSegment(path));
    std::optional<QString> createdAt;
    bool reports = true;
    try {
        try {
            // The ISO column wins and created_at is the fallback; when neither yields a date, the
            // save gets none.
            createdAt = VaskeronBundleCsv::isoOrNull(row.value(QStringLiteral("created_at_iso")));
            if (!createdAt)
                createdAt = VaskeronBundleCsv::isoOrNull(row.value(QStringLiteral("created_at")));
            SecureBuffer bytes = readWhole(bundleFile);
            const QString contentHash = clinicalMediaContentHash(bytes.view());
            const LocalDbReadBinding binding = _run.requireBinding();
            const QString relative = _run.db().storagePaths().generateRelativePath(
                storedName, patient, folderFor(rawType.isEmpty() ? QStringLiteral("documents") : rawType));
            const ImportMediaPublication publication = ImportMediaPublication::prepare(_run.service().mediaEnvironment(), binding, bytes.view(), relative);
            // The content is wiped as soon as the publication is prepared, so it does not stay in
            // memory during the database work; the hash was taken before.
            bytes.clear();
            // Hashing and staging a large file takes time, so the binding is checked again before
            // anything is recorded.
            _run.requireBinding();

            VaskeronImportService& service = _run.service();
            LocalDocumentStore::SaveOptions options;
            options.writeGuard = [&service](Database& tx) { return service.importWriteGuard(tx); };
            options.createdAt = createdAt;
            // A profile photograph goes without this hash: its record is written through
            // withUnchangedFile, and the hash is given to stampProfilePhoto instead.
            if (!profile)
                options.expectedMediaContentHash = contentHash;
            // Runs on the save's own transaction, and a false answer refuses the write. The id is
            // looked up again because a live document with it may have appeared since loadExisting
            // ran. The publication is accepted only after both tests have passed, and the binding
            // is checked last, so that a change during these steps still stops the save.
            options.versionPrecondition = [&service, &publication, id](Database& tx) {
                if (!service.importWriteGuard(tx))
                    return false;
                const QList<SqlRow> live = tx.query(
                    QStringLiteral("SELECT 1 FROM local_documents WHERE id = ? AND (deleted_at IS NULL OR deleted_at = '') LIMIT 1"),
                    {id});
                if (!live.isEmpty())
                    return false;
                publication.accept(tx);
                return service.isImportBindingCurrent();
            };
            const auto record = [&] {
                return _run.db().localDocuments().saveLocalDocument(rawType.isEmpty() ? QStringLiteral("document") : rawType,
                                                                    fileName, relative, id, patient,
                                                                    row.value(QStringLiteral("search_tags")), options);
            };
            const bool written = profile ? ImportMediaPublication::withUnchangedFile(publication, record) : record();
            if (!written) {
                _run.fail(QStringLiteral("document ") + id + QStringLiteral(": could not be recorded"));
                reports = false;
            } else {
                JsonObject doc{{QStringLiteral("id"), id},
                               {QStringLiteral("patient_id"), patient},
                               {QStringLiteral("doc_type"), rawType.isEmpty() ? QStringLiteral("document") : rawType},
                               {QStringLiteral("file_path"), relative}};
                // Sends a later row with the same id to verifyExisting.
                _existing.insert(id, doc);
                // The record already stands here, so an avatar that cannot be set is reported
                // while the document still counts as imported.
                if (profile && !stampProfilePhoto(patient, relative, contentHash, false))
                    _run.fail(QStringLiteral("profile photograph ") + id
                              + QStringLiteral(" was stored but could not be set as the patient avatar"));
                ++report.documents;
                ++report.photosSealed;
            }
        } catch (...) {
            // Either reports the error, and the next row follows, or throws to end the run; only
            // such a throw reaches the outer handler.
            _run.failWith(QStringLiteral("document ") + id + QStringLiteral(": "), std::current_exception());
        }
    } catch (...) {
        // The run ends (a stale binding); what this row staged is still settled first.
        if (const auto binding = _run.isCurrent() ? std::optional<LocalDbReadBinding>(_run.requireBinding()) : std::nullopt)
            ImportMediaPublication::reconcile(_run.service().mediaEnvironment(), *binding);
        throw;
    }
    ImportMediaPublication::reconcile(_run.service().mediaEnvironment(), _run.requireBinding());
    return reports;
}

// Checks a document already in the clinic against the row and throws at the first difference. It
// starts with the record and the stored path, then reads the stored file, and compares with the
// bundle last. Returns false when the stored file holds, true when it was gone and has been
// restored; a stored file that differs is left as it is.
bool VaskeronDocumentImport::verifyExisting(const JsonObject& existing, const QString& documentType,
                                            std::optional<qint64> declaredBytes, const QString& patient,
                                            const std::optional<QString>& bundleFile, const QString& fileName)
{
    const QString storedType = existing.value(QStringLiteral("doc_type")).toString();
    if (PatientNumber::canonical(existing.value(QStringLiteral("patient_id")).toString()) != patient
        || folderFor(storedType) != folderFor(documentType))
        throw FormatError(QStringLiteral("the existing document belongs to a different patient or document type"));
    const QString storedPath = existing.value(QStringLiteral("file_path")).toString();
    const StoragePathManager& paths = _run.db().storagePaths();
    // The folder name is the fourth segment, segments[3]; the size is tested before the index is
    // used, because a shorter path has no such segment.
    const QStringList segments = storedPath.split(u'/');
    if (!StoragePathManager::isOwnedPatientMediaPathForStorageKey(storedPath, paths.currentStorageKey(), patient)
        || segments.size() < 4 || segments[3] != folderFor(documentType))
        throw FormatError(QStringLiteral("the existing document has an invalid clinic media path"));
    const QString destination = _run.db().toLocalPath(storedPath);
    // The declared byte count, when there is one, also caps the read; otherwise the store's own
    // maximum does.
    std::optional<SecureBuffer> stored = ClinicalMediaStore::readFile(
        destination, storedPath, declaredBytes ? std::optional<qint64>(*declaredBytes) : std::optional<qint64>(ClinicalMediaStore::kMaximumPlaintextBytes));
    if (!stored) {
        // Without stored bytes to compare, the file name is what still ties the record to the row
        // before the bundle's copy is put in its place.
        if (existing.value(QStringLiteral("file_name")).toString() != fileName)
            throw FormatError(QStringLiteral("the existing document filename differs from the export"));
        return restoreMissing(existing, destination, storedPath, bundleFile, declaredBytes);
    }
    if (stored->size() == 0)
        throw FormatError(QStringLiteral("the existing media file is empty; keep the original export"));
    // A record whose hash is null or empty skips this comparison and rests on the byte count and
    // the bundle's copy.
    const JsonValue& hash = existing.value(QStringLiteral("media_content_hash"));
    if (hash.isString() && !hash.stringPtr()->isEmpty() && clinicalMediaContentHash(stored->view()) != *hash.stringPtr())
        throw FormatError(QStringLiteral("the existing media conflicts with the accepted media version; keep the export"));
    if (declaredBytes && qint64(stored->size()) != *declaredBytes)
        throw FormatError(QStringLiteral("the existing media does not match the export byte count"));
    // When the bundle lacks the file, the document passes on the checks made so far, so a known
    // document does not need its part again.
    if (isBundleFile(bundleFile)) {
        SecureBuffer exported = readWhole(*bundleFile);
        if (sha256Hex(exported.view()) != sha256Hex(stored->view()))
            throw FormatError(QStringLiteral("the existing media differs from the export; neither copy was overwritten"));
    }
    return false;
}

// Puts the bundle's copy back in place of a stored file that is gone, and answers true or throws.
// An empty file is refused even when the manifest declares 0 bytes.
bool VaskeronDocumentImport::restoreMissing(const JsonObject& existing, const QString& destination, const QString& relativePath,
                                            const std::optional<QString>& bundleFile, std::optional<qint64> declaredBytes)
{
    Q_UNUSED(destination);
    if (!isBundleFile(bundleFile))
        throw FormatError(QStringLiteral("the destination media and its export part are missing; select every ZIP part"));
    SecureBuffer bytes = readWhole(*bundleFile);
    if (bytes.size() == 0 || (declaredBytes && qint64(bytes.size()) != *declaredBytes))
        throw FormatError(QStringLiteral("the export media is empty or incomplete"));
    const QString restoredHash = ImportMediaRepair::restore(_run.service().mediaEnvironment(), _run.requireBinding(), existing, bytes.view(), relativePath);
    bytes.clear();
    _run.requireBinding();
    // The file is read back from storage, and its hash must equal the one the repair returned, so
    // that value has to be SHA-256 in lower-case hex, as sha256Hex writes it.
    std::optional<SecureBuffer> back = ClinicalMediaStore::readFile(_run.db().toLocalPath(relativePath), relativePath,
                                                                    ClinicalMediaStore::kMaximumPlaintextBytes);
    if (!back || sha256Hex(back->view()) != restoredHash)
        throw FormatError(QStringLiteral("restored media could not be verified; keep the export"));
    return true;
}

// Sets the patient's avatar and turns any exception, one from requireBinding included, into false,
// so that an avatar problem does not undo a filed document. The expected hash matters only when
// onlyIfMissing is false; the verifying path passes an empty one.
bool VaskeronDocumentImport::stampProfilePhoto(const QString& patient, const QString& relativePath,
                                               const QString& expectedContentHash, bool onlyIfMissing)
{
    try {
        _run.requireBinding();
        PatientPhotoRecords& photos = _run.db().records().patientPhotos();
        if (onlyIfMissing)
            return photos.associatePatientPhotoIfMissing(patient, relativePath);
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(patient));
        fields.insert(QStringLiteral("profile_photo_path"), SyncStoredValue(relativePath));
        return photos.savePatientWithVerifiedPhoto(fields, expectedContentHash);
    } catch (...) {
        // Only the error's type is logged, not its message, which could carry details of the
        // patient or the file.
        DebugLog::print(u"Import: ", QString(QStringLiteral("avatar not stamped: ") + HalvyraError::typeNameOf(std::current_exception())));
        return false;
    }
}
