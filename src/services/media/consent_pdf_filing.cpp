/*
 * Keeps a pending row in device_settings for each consent PDF being filed, so that an interrupted
 * filing can be settled later. An intent is begun, bound to the hash of the PDF bytes, checked
 * inside the caller's transaction and deleted only when it still matches. Reconciliation walks the
 * rows left over: for a patient with an erasure barrier the file is queued for erasure, and
 * otherwise the intent goes once the document row and the stored bytes both agree. Where several
 * locks are needed, the order is erasure queue lease, file publication lock, database transaction.
 */
#include "services/media/consent_pdf_filing.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/secure_buffer.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/erasure_media_queue_writer.h"
#include "services/media/patient_erasure_barrier_exception.h"
#include "services/media/patient_erasure_barriers.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_event_store.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

const QString ConsentPdfFiling::kKeyPrefix = QStringLiteral("consent_pdf_pending_");

namespace {

const QString kDocType = QStringLiteral("consent_form");

std::mutex gStepHookMutex;
std::function<void(const QString&)> gStepHook;

// Trims first and returns the trimmed text, so IDs that differ only in outer whitespace give the
// same intent key.
QString canonicalId(const QString& value, const QString& name)
{
    const QString id = TextUtils::trim(value);
    if (id.isEmpty())
        throw ArgumentError(name, QStringLiteral("A nonempty canonical ID is required."));
    return id;
}

QString canonicalPatient(const QString& value)
{
    const QString number = PatientNumber::canonical(value);
    if (number.isEmpty())
        throw ArgumentError(QStringLiteral("patientNumber"), QStringLiteral("A nonempty canonical ID is required."));
    return number;
}

// The limit counts UTF-8 bytes, not characters: 200 letters "é" take 400 bytes and fail a limit of
// 256. Empty text fails as well, so this doubles as the check that a value is present.
bool bounded(const QString& text, qsizetype maxBytes)
{
    return !text.isEmpty() && TextUtils::utf8Length(text) <= maxBytes;
}

// Upper-case hex is refused, not folded, because hashes are later compared as plain text.
bool isHash(const QString& text) { return text.size() == 64 && ByteCodecs::isLowerHex(text); }

// Backslashes are refused outright, leaving one spelling of the separator in the paths that are
// hashed into keys and compared with database columns.
bool safeRelative(const QString& path)
{
    return !path.contains(u'\\') && StoragePathManager::isPathSafe(path);
}

std::optional<JsonObject> decodeObject(const QString& value)
{
    const JsonReader::Result read = JsonReader::read(value.toUtf8());
    if (!read || !read.value.isObject())
        return std::nullopt;
    return read.value.toObject();
}

// A missing member and one that is not a string both read as empty. Where that difference matters,
// as for content_hash, callers test the member's type separately.
QString textMember(const JsonObject& o, const char* key)
{
    const QString* t = o.value(QLatin1String(key)).stringPtr();
    return t ? *t : QString();
}

// Only the JSON integer 1 passes; the string "1" or a missing member does not.
bool versionOne(const JsonObject& o)
{
    const JsonValue& v = o.value(QStringLiteral("version"));
    return v.isInteger() && v.toInteger() == 1;
}

std::optional<QString> readValue(Database& db, const QString& key)
{
    const auto rows = db.query(QStringLiteral("SELECT value FROM device_settings WHERE key = ? LIMIT 1"), {key});
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first().at(0).toText();
}

// The media storage key a relative path is filed under, when it is one of the clinic's and
// the path is the patient's own consent form document under it.
std::optional<QString> ownedConsentKey(const QString& relative, const QStringList& clinicKeys, const QString& patient)
{
    // The path names its own storage key. That key must belong to the clinic, and the path must
    // then be this patient's consent form location under it; a failure of either gives nullopt.
    const auto key = StoragePathManager::storageKeyFromManagedMediaPath(relative);
    if (!key || !clinicKeys.contains(*key)
        || !StoragePathManager::isOwnedDocumentFilePathForStorageKey(relative, kDocType, *key, patient))
        return std::nullopt;
    return key;
}

// For comparing two paths only. The lowered text must not be used to open a file, since it may
// name a different one where case matters.
QString normalizedAbsolute(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath()).toLower();
}

// Holds the erasure queue lease for the scope of the caller. A null pointer is fine and holds
// nothing, which is what the default dependency returns.
struct Lease {
    std::shared_ptr<void> held;
};

}  // namespace

ConsentPdfFiling::ConsentPdfFiling(Dependencies deps) : _deps(std::move(deps))
{
    // The system clock is not owned here, so the shared pointer gets a deleter that does nothing.
    if (!_deps.clock)
        _deps.clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
    // The default reader returns opened plaintext and caps it at the store's 15 MiB limit. The
    // content hash is taken over these bytes, not over the sealed file.
    if (!_deps.readPlaintext)
        _deps.readPlaintext = [](const QString& file, const QString& relative) {
            return ClinicalMediaStore::readFile(file, relative, ClinicalMediaStore::kMaximumPlaintextBytes);
        };
    if (!_deps.enterErasureQueueMutation)
        _deps.enterErasureQueueMutation = [] { return std::shared_ptr<void>(); };
}


// The prefix has 20 characters, so a key has exactly 84: the prefix and 64 lower-case hex digits.
// Keys are checked with this before they reach a statement, which keeps other device settings out
// of reach of the delete and update here.
bool ConsentPdfFiling::isIntentKey(const QString& text)
{
    return text.size() == kKeyPrefix.size() + 64 && text.startsWith(kKeyPrefix)
        && ByteCodecs::isLowerHex(QStringView(text).mid(kKeyPrefix.size()));
}

// The key is derived from the identity of the filing alone. The content hash and creation time
// stay out of the digest, so binding a hash changes the value but not the key, and a row can be
// verified by recomputing its key from its own members. Changing a member name or adding one here
// would orphan every pending row.
QString ConsentPdfFiling::intentKey(const QString& documentId, const QString& patientId, const QString& tenantNamespace,
                                    const QString& relativePath, const QString& fileName)
{
    return kKeyPrefix + SyncCanonicalJson::sha256Hex(JsonObject{
                            {QStringLiteral("document_id"), documentId},
                            {QStringLiteral("patient_id"), patientId},
                            {QStringLiteral("tenant_namespace"), tenantNamespace},
                            {QStringLiteral("relative_path"), relativePath},
                            {QStringLiteral("file_name"), fileName},
                            {QStringLiteral("doc_type"), kDocType},
                        });
}

QString ConsentPdfFiling::nowText() const { return _deps.clock->now().toIsoString(); }

// ---------------------------------------------------------------------------------------------
// Begin and bind

void ConsentPdfFiling::setStepHook(std::function<void(const QString& step)> hook)
{
    std::lock_guard lock(gStepHookMutex);
    gStepHook = std::move(hook);
}

void ConsentPdfFiling::step(const QString& name)
{
    // The hook is copied under the lock and called after it is released, so a hook may itself call
    // setStepHook without deadlocking.
    std::function<void(const QString&)> hook;
    {
        std::lock_guard lock(gStepHookMutex);
        hook = gStepHook;
    }
    if (hook)
        hook(name);
}

// Validates the input and builds the row without writing anything. It asks for the storage key and
// the lifecycle, so it has to run before a transaction is opened. The accepted tenants are
// returned along with the row so that a bind in the same call needs no second lookup.
ConsentPdfFiling::PreparedIntent ConsentPdfFiling::preparedIntent(const QString& documentId, const QString& fileName,
                                                                  const QString& patientId, const QString& relativePath) const
{
    // ID, patient number and file name are put into their normal form before they are measured,
    // hashed and stored. The relative path is taken exactly as given.
    const QString id = canonicalId(documentId, QStringLiteral("id"));
    const QString patient = canonicalPatient(patientId);
    const QString name = TextUtils::trim(fileName);
    if (!safeRelative(relativePath) || StoragePathManager::isProtectedApplicationPath(relativePath)
        || !bounded(id, 256) || !bounded(patient, 256) || !bounded(name, 256) || !bounded(relativePath, 1024))
        throw FormatError(QStringLiteral("Consent PDF filing metadata is invalid."));
    const QString storageKey = _deps.currentStorageKey();
    // The path has to lie under the storage key in use now, which is narrower than the cleanup
    // methods, where any of the clinic's keys will do.
    if (!StoragePathManager::isOwnedDocumentFilePathForStorageKey(relativePath, kDocType, storageKey, patient))
        throw StateError(QStringLiteral("consent_pdf_filing_ownership_not_confirmed"));
    const std::shared_ptr<const LocalMutationLifecycle> lifecycle = _deps.mutationLifecycle();
    const QString tenant = lifecycle && lifecycle->eventStore ? TextUtils::trim(lifecycle->eventStore->tenantNamespace())
                                                              : QString();
    // A missing lifecycle leaves the tenant empty, so the first test stops before the pointer is
    // used.
    if (tenant.isEmpty() || !lifecycle->acceptedTenantNamespaces.contains(tenant))
        throw StateError(QStringLiteral("consent_pdf_filing_tenant_unavailable"));

    const QString key = intentKey(id, patient, tenant, relativePath, name);
    // The empty content_hash marks the intent as begun but not bound. The member is written even
    // so, because the later checks require it to be a string.
    const QString value = SyncCanonicalJson::encode(JsonObject{
        {QStringLiteral("version"), 1},
        {QStringLiteral("document_id"), id},
        {QStringLiteral("patient_id"), patient},
        {QStringLiteral("tenant_namespace"), tenant},
        {QStringLiteral("relative_path"), relativePath},
        {QStringLiteral("file_name"), name},
        {QStringLiteral("doc_type"), kDocType},
        {QStringLiteral("content_hash"), QString()},
        {QStringLiteral("created_at"), nowText()},
    });
    // The same limit is applied again whenever a row is read, so an oversized value would be
    // written once and then refused for good.
    if (TextUtils::utf8Length(value) > kMaxValueBytes)
        throw FormatError(QStringLiteral("Consent PDF filing metadata is too large."));
    return {key, value, lifecycle->acceptedTenantNamespaces};
}

QString ConsentPdfFiling::beginConsentPdfFilingIntent(const QString& documentId, const QString& fileName,
                                                      const QString& patientId, const QString& relativePath)
{
    const std::shared_ptr<Database> db = _deps.database();
    if (!db || !db->isOpen())
        throw StateError(QStringLiteral("Local database is unavailable."));
    const PreparedIntent intent = preparedIntent(documentId, fileName, patientId, relativePath);
    // Beginning the same filing again gives the same key and replaces the row. The creation time
    // is renewed and a hash bound earlier is cleared, so the intent has to be bound again.
    db->execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?, ?)"), {intent.key, intent.value});
    step(QStringLiteral("consent_pdf_begun"));
    return intent.key;
}

// Begins and binds in one transaction, for a caller that already knows the hash. The row never
// becomes visible unbound, and the caller's extra work shares the same commit.
QString ConsentPdfFiling::beginBoundConsentPdfFilingIntent(const QString& documentId, const QString& fileName,
                                                           const QString& patientId, const QString& relativePath,
                                                           const QString& contentHash,
                                                           const std::function<void()>& alsoInTransaction)
{
    const std::shared_ptr<Database> db = _deps.database();
    if (!db || !db->isOpen())
        throw StateError(QStringLiteral("Local database is unavailable."));
    const QString hash = TextUtils::trim(contentHash);
    // Checked before anything is written. The bind compares this trimmed form with the stored
    // text.
    if (!isHash(hash))
        throw StateError(QStringLiteral("consent_pdf_filing_content_hash_invalid"));
    // Everything that asks for the lifecycle is done before the transaction: inside it, the
    // calls run on the database's worker, which a lifecycle being built would wait for.
    const PreparedIntent intent = preparedIntent(documentId, fileName, patientId, relativePath);
    db->transaction([&](Database& tx) {
        // Runs ahead of the intent's own statements, so an exception from the caller's work stops
        // the intent from being written at all.
        if (alsoInTransaction)
            alsoInTransaction();
        tx.execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?, ?)"), {intent.key, intent.value});
        bindInTransaction(tx, hash, documentId, fileName, intent.key, intent.tenants, patientId, relativePath);
    });
    // Both steps are reported only after the transaction has returned, in the order that separate
    // begin and bind calls would give.
    step(QStringLiteral("consent_pdf_begun"));
    step(QStringLiteral("consent_pdf_bound"));
    return intent.key;
}

void ConsentPdfFiling::bindConsentPdfFilingIntent(const QString& contentHash, const QString& documentId,
                                                  const QString& fileName, const QString& key,
                                                  const QString& patientId, const QString& relativePath)
{
    const std::shared_ptr<Database> db = _deps.database();
    if (!db || !db->isOpen())
        throw StateError(QStringLiteral("consent_pdf_filing_intent_database_unavailable"));
    const QString hash = TextUtils::trim(contentHash);
    if (!isHash(hash))
        throw StateError(QStringLiteral("consent_pdf_filing_content_hash_invalid"));
    // Fetched outside the transaction for the same reason as in the bound begin: the lambda may
    // only use what is already at hand.
    const std::shared_ptr<const LocalMutationLifecycle> lifecycle = _deps.mutationLifecycle();
    db->transaction([&](Database& tx) {
        bindInTransaction(tx, hash, documentId, fileName, key, lifecycle->acceptedTenantNamespaces, patientId, relativePath);
    });
    step(QStringLiteral("consent_pdf_bound"));
}

// Adds the hash to an existing row; the caller supplies the transaction. An unbound row takes the
// hash, a row with the same hash is left alone, and a row bound to a different hash fails as a
// mismatch, so an intent cannot be moved to other bytes.
void ConsentPdfFiling::bindInTransaction(Database& tx, const QString& hash, const QString& documentId,
                                         const QString& fileName, const QString& key, const QStringList& tenants,
                                         const QString& patientId, const QString& relativePath) const
{
    requireConsentPdfFilingIntent(tx, hash, documentId, fileName, key, tenants, patientId, relativePath, true);
    const std::optional<QString> stored = readValue(tx, key);
    if (!stored)
        throw StateError(QStringLiteral("consent_pdf_filing_intent_missing"));
    std::optional<JsonObject> object = decodeObject(*stored);
    if (!object)
        throw StateError(QStringLiteral("consent_pdf_filing_intent_invalid"));
    // Bound already to these bytes (the intent was begun bound): the checks above hold, and
    // writing the same value again would only cost a commit.
    if (const QString* already = object->value(QStringLiteral("content_hash")).stringPtr(); already && *already == hash)
        return;
    // Only this member changes. The others are written back as they were read, which keeps the key
    // derivable from the row.
    object->insert(QStringLiteral("content_hash"), hash);
    const QString value = SyncCanonicalJson::encode(*object);
    if (TextUtils::utf8Length(value) > kMaxValueBytes)
        throw StateError(QStringLiteral("consent_pdf_filing_intent_invalid"));
    tx.execute(QStringLiteral("UPDATE device_settings SET value = ? WHERE key = ?"), {value, key});
    // Reads the row back under the strict rule, so the call succeeds only if the stored value is
    // now bound to this hash and still matches in every other member.
    requireConsentPdfFilingIntent(tx, hash, documentId, fileName, key, tenants, patientId, relativePath, false);
}

// ---------------------------------------------------------------------------------------------
// The checks the append runs

void ConsentPdfFiling::requireConsentPdfFilingIntent(Database& tx, const std::optional<QString>& contentHash,
                                                      const QString& documentId, const QString& fileName,
                                                      const QString& key, const QStringList& tenants,
                                                      const QString& patientId, const QString& relativePath,
                                                      bool allowUnboundHash) const
{
    // Throws unless the row under the key describes exactly this filing and the patient has no
    // erasure barrier. It runs on the caller's transaction, so the answer holds for the writes
    // that follow in it.
    const QString invalid = QStringLiteral("consent_pdf_filing_intent_invalid");
    if (!isIntentKey(key))
        throw StateError(invalid);
    QString id, patient;
    try {
        id = canonicalId(documentId, QStringLiteral("id"));
        patient = canonicalPatient(patientId);
    } catch (const ArgumentError&) {
        // Bad identifiers are reported as an invalid intent, so callers see one kind of error for
        // a filing that cannot be matched.
        throw StateError(invalid);
    }
    const QString name = TextUtils::trim(fileName);
    // No hash means the caller does not know the bytes. A hash that is given must be well formed,
    // even if the stored one turns out to be empty.
    const std::optional<QString> hash = contentHash ? std::optional(TextUtils::trim(*contentHash)) : std::nullopt;
    if (!safeRelative(relativePath) || !bounded(id, 256) || !bounded(patient, 256) || !bounded(name, 256)
        || (hash && !isHash(*hash)))
        throw StateError(invalid);
    const std::optional<QString> value = readValue(tx, key);
    if (!value)
        throw StateError(QStringLiteral("consent_pdf_filing_intent_missing"));
    if (TextUtils::utf8Length(*value) > kMaxValueBytes)
        throw StateError(invalid);

    const auto matches = [&] {
        const std::optional<JsonObject> o = decodeObject(*value);
        if (!o || !versionOne(*o) || textMember(*o, "doc_type") != kDocType || textMember(*o, "document_id") != id
            || textMember(*o, "patient_id") != patient || textMember(*o, "relative_path") != relativePath
            || textMember(*o, "file_name") != name)
            return false;
        // Tested by type first, because textMember would turn a missing or non-text hash into the
        // empty string that stands for unbound.
        const JsonValue& storedHashValue = o->value(QStringLiteral("content_hash"));
        if (!storedHashValue.isString())
            return false;
        const QString stored = *storedHashValue.stringPtr();
        if (!stored.isEmpty() && !isHash(stored))
            return false;
        // In strict mode the row must be bound, and a given hash must equal the stored one. With
        // allowUnboundHash an empty stored hash passes, but a bound row still needs the equal
        // hash: stored "ab…" with no hash given passes in strict mode and fails in this one.
        if (!allowUnboundHash) {
            if (stored.isEmpty() || (hash && *hash != stored))
                return false;
        } else if (!stored.isEmpty() && (!hash || *hash != stored)) {
            return false;
        }
        // The tenant comes from the row, not from the caller, so a row begun under any accepted
        // tenant still matches. Recomputing the key then ties all the members together: a row
        // copied under another key is rejected.
        const QString tenant = textMember(*o, "tenant_namespace");
        return tenants.contains(tenant)
            && intentKey(textMember(*o, "document_id"), textMember(*o, "patient_id"), tenant,
                         textMember(*o, "relative_path"), textMember(*o, "file_name"))
                   == key;
    };
    if (!matches())
        throw StateError(QStringLiteral("consent_pdf_filing_intent_mismatch"));
    if (tenants.isEmpty())
        throw StateError(QStringLiteral("dental_pdf_patient_scope_unavailable"));
    // Comes last, so the erased-patient exception is raised only for an intent that is otherwise
    // valid.
    if (PatientErasureBarriers::names(tx, tenants, patient))
        throw PatientErasureBarrierException(QStringLiteral("dental_pdf_patient_erased"));
}

// Deletes the row only if it still describes this filing, and otherwise returns without an error.
// Arguments are compared as given, without trimming, so callers must pass the normalized forms.
void ConsentPdfFiling::deleteConsentPdfIntentIfMatches(Database& tx, const QString& documentId, const QString& key,
                                                        const QString& patientId, const QString& relativePath,
                                                        const std::optional<QString>& contentHash) const
{
    if (!isIntentKey(key))
        return;
    const auto rows = tx.query(QStringLiteral("SELECT value FROM device_settings WHERE key = ? LIMIT 2"), {key});
    if (rows.size() != 1)
        return;
    const QString value = rows.first().at(0).toText();
    if (TextUtils::utf8Length(value) > kMaxValueBytes)
        return;
    const std::optional<JsonObject> o = decodeObject(value);
    if (!o || !versionOne(*o) || textMember(*o, "document_id") != documentId || textMember(*o, "patient_id") != patientId
        || textMember(*o, "relative_path") != relativePath || textMember(*o, "doc_type") != kDocType
        || !bounded(textMember(*o, "file_name"), 256))
        return;
    // A row with a malformed hash is kept. Without a contentHash argument both bound and unbound
    // rows may go; with one, the stored hash must be equal, so a row that was begun afresh in the
    // meantime survives.
    const QString stored = textMember(*o, "content_hash");
    if (!o->value(QStringLiteral("content_hash")).isString() || (!stored.isEmpty() && !isHash(stored))
        || (contentHash && *contentHash != stored))
        return;
    // The tenant need not be an accepted one here. It only has to be present and reproduce the key
    // together with the other members.
    const QString tenant = textMember(*o, "tenant_namespace");
    if (tenant.isEmpty()
        || intentKey(documentId, patientId, tenant, relativePath, textMember(*o, "file_name")) != key)
        return;
    tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?"), {key});
    // Reported from inside the caller's transaction, so at this point the delete is not yet
    // committed.
    step(QStringLiteral("consent_pdf_intent_removed"));
}

// False also covers a malformed key and a database that is not open, so it does not prove that the
// row is absent.
bool ConsentPdfFiling::hasConsentPdfFilingIntent(const QString& key)
{
    if (!isIntentKey(key))
        return false;
    const std::shared_ptr<Database> db = _deps.database();
    if (!db || !db->isOpen())
        return false;
    return db->queryValue(QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE key = ?"), {key}).toInteger() > 0;
}

// Reads the stored file back through the media store and compares its plaintext with the hash.
// Missing media and differing content raise different errors; errors from the reader pass through
// unchanged.
void ConsentPdfFiling::requireConsentPdfPlaintextReadback(const QString& file, const QString& contentHash,
                                                           const QString& relativePath) const
{
    const QString hash = TextUtils::trim(contentHash);
    if (!isHash(hash))
        throw StateError(QStringLiteral("consent_pdf_filing_content_hash_missing"));
    std::optional<SecureBuffer> plain = _deps.readPlaintext(file, relativePath);
    if (!plain)
        throw StateError(QStringLiteral("consent_pdf_filing_media_missing"));
    // The buffer wipes itself when it goes, on this path and on the throwing one.
    const QString actual = clinicalMediaContentHash(plain->view());
    plain.reset();
    if (actual != hash)
        throw StateError(QStringLiteral("consent_pdf_filing_content_mismatch"));
}

// ---------------------------------------------------------------------------------------------
// Erasure queue rows

std::optional<ConsentPdfFiling::Barrier> ConsentPdfFiling::newestBarrier(Database& tx, const QStringList& tenants,
                                                                         const QString& patient) const
{
    // Finds the latest erasure among all accepted tenants and all spellings of the patient number.
    // Equal times are settled by tenant and then event ID, so repeated calls choose the same
    // barrier.
    QStringList sorted = tenants;
    std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) { return TextUtils::lessUtf16(a, b); });
    const QStringList aliases = PatientNumber::identifierAliases(patient);
    if (sorted.isEmpty() || aliases.isEmpty())
        return std::nullopt;
    // Tenants come first and aliases second, matching the order of the two IN lists. Neither list
    // can be empty here, since that case has already returned.
    QList<SqlValue> args;
    for (const QString& t : sorted)
        args.append(t);
    for (const QString& a : aliases)
        args.append(a);
    const auto rows = tx.query(
        QStringLiteral("SELECT tenant_namespace, event_id FROM patient_erasure_barriers WHERE tenant_namespace IN (%1) "
                       "AND UPPER(TRIM(patient_id)) IN (%2) ORDER BY erased_at DESC, tenant_namespace ASC, event_id ASC "
                       "LIMIT 1")
            .arg(PatientErasureBarriers::placeholders(sorted.size()), PatientErasureBarriers::placeholders(aliases.size())),
        args);
    if (rows.isEmpty())
        return std::nullopt;
    return Barrier{rows.first().at(0).toText(), rows.first().at(1).toText()};
}

void ConsentPdfFiling::mergeErasureRow(Database& tx, const Barrier& barrier, const QString& relative,
                                       const QString& patient, const QString& storageKey, const QString& now) const
{
    ErasureMediaQueueRow row;
    row.tenantNamespace = barrier.tenantNamespace;
    row.eventId = barrier.eventId;
    row.path = relative;
    row.patientId = patient;
    row.docType = kDocType;
    // The locator is optional: without a provider, or when it knows none, the row is queued with
    // no remote location.
    row.remoteCurrentLocator = _deps.mediaLocator ? _deps.mediaLocator(relative, storageKey) : std::nullopt;
    const std::optional<ClinicalDriveBindingIdentity> drive =
        _deps.driveBinding ? _deps.driveBinding() : std::nullopt;
    if (drive) {
        row.remoteGoogleIssuer = drive->issuer;
        row.remoteGoogleSubject = drive->subject;
        row.remoteGoogleBindingGeneration = drive->bindingGeneration;
    } else {
        // With no drive identity the row is queued all the same and carries the reason, so the
        // erasure is not lost while the drive is unbound.
        row.lastErrorCode = QStringLiteral("remote_identity_unavailable");
    }
    // The next attempt is set to the current time, so the row is due at once.
    row.nextAttemptAt = row.createdAt = row.updatedAt = now;
    ErasureMediaQueueWriter::merge(tx, row);
}

// Called after the queue rows are committed. Failures are swallowed because the rows already
// record the work, and each call has its own try so that a failed drain still arms the scheduler.
void ConsentPdfFiling::afterQueued()
{
    try {
        if (_deps.drainErasureQueue)
            _deps.drainErasureQueue(1);
    } catch (...) {
    }
    try {
        if (_deps.armErasureScheduler)
            _deps.armErasureScheduler();
    } catch (...) {
    }
}

// Hands the file of a rejected filing to the erasure queue. The lease is taken first and held to
// the end, across the drain as well. Without a barrier for the patient the call throws, and
// nothing is queued.
void ConsentPdfFiling::queueRejectedConsentFormForErasure(const QString& file, const QString& documentId,
                                                          const QString& key, const QString& patientId)
{
    const Lease lease{_deps.enterErasureQueueMutation()};
    const QString patient = PatientNumber::canonical(patientId);
    if (patient.isEmpty())
        throw ArgumentError(QStringLiteral("patientId"), QStringLiteral("A nonempty canonical ID is required."));
    const std::shared_ptr<Database> db = _deps.database();
    if (!db || !db->isOpen())
        throw StateError(QStringLiteral("Local database is unavailable."));
    if (!isIntentKey(key))
        throw FormatError(QStringLiteral("Consent PDF filing document is missing."));
    const QString relative = _deps.toRelativePath(file);
    const std::optional<QString> storageKey = ownedConsentKey(relative, _deps.clinicStorageKeys(), patient);
    if (!storageKey)
        throw StateError(QStringLiteral("patient_erasure_cleanup_ownership_not_confirmed"));
    const std::shared_ptr<const LocalMutationLifecycle> lifecycle = _deps.mutationLifecycle();
    const QString unavailable = QStringLiteral("patient_erasure_cleanup_barrier_unavailable");
    if (!lifecycle || lifecycle->acceptedTenantNamespaces.isEmpty() || PatientNumber::identifierAliases(patient).isEmpty())
        throw StateError(unavailable);
    const QString now = nowText();
    db->transaction([&](Database& tx) {
        const std::optional<Barrier> barrier = newestBarrier(tx, lifecycle->acceptedTenantNamespaces, patient);
        if (!barrier)
            throw StateError(unavailable);
        // The queue row and the removal of the intent share one transaction, so the file is not
        // left without a record between the two. A row that does not match is left in place and
        // does not stop the queueing.
        mergeErasureRow(tx, *barrier, relative, patient, *storageKey, now);
        deleteConsentPdfIntentIfMatches(tx, TextUtils::trim(documentId), key, patient, relative);
    });
    afterQueued();
}

// Removes a consent file that nothing refers to. True means that the file is gone, including when
// it was already missing; false means that a check did not pass and the file was left alone.
bool ConsentPdfFiling::discardProvenUnfiledConsentForm(const QString& file, const std::optional<QString>& key,
                                                       const QString& documentId, const QString& patientId)
{
    const QString id = canonicalId(documentId, QStringLiteral("id"));
    const QString patient = PatientNumber::canonical(patientId);
    if (patient.isEmpty())
        throw ArgumentError(QStringLiteral("patientId"), QStringLiteral("A nonempty canonical ID is required."));
    const std::shared_ptr<Database> db = _deps.database();
    if (!db || !db->isOpen() || (key && !isIntentKey(*key)))
        return false;
    const QString relative = _deps.toRelativePath(file);
    if (!ownedConsentKey(relative, _deps.clinicStorageKeys(), patient))
        return false;
    const QString local = _deps.toLocalPath(relative);
    // The path is mapped to its relative form and back and must end at the same file, because the
    // checks below search by the relative path while the removal uses the local one.
    if (normalizedAbsolute(local) != normalizedAbsolute(file))
        return false;
    bool gone = false;
    // The publication lock is taken outside the transaction and held across the checks and the
    // removal, so a writer using the same lock cannot put a new file at this path in between.
    // Reconciliation takes the two in the same order, which must stay so to avoid a deadlock.
    ClinicalMediaStore::withFilePublication(local, [&] {
        gone = db->transaction([&](Database& tx) {
            // Despite its name this only tells whether at least one row was found.
            const auto count = [&](const QString& sql, const SqlValue& arg) {
                return !tx.query(sql, {arg}).isEmpty();
            };
            // A match on either the ID or the path is enough to keep the file. Rows marked as
            // deleted count too, since the query does not look at deleted_at.
            if (!tx.query(QStringLiteral("SELECT 1 FROM local_documents WHERE id = ? OR file_path = ? LIMIT 1"),
                          {id, relative})
                     .isEmpty())
                return false;
            if (count(QStringLiteral("SELECT 1 FROM upload_queue WHERE file_path = ? LIMIT 1"), relative)
                || count(QStringLiteral("SELECT 1 FROM sync_media_recovery_queue WHERE path = ? LIMIT 1"), relative)
                || count(QStringLiteral("SELECT 1 FROM patient_erasure_media_queue WHERE path = ? LIMIT 1"), relative))
                return false;
            // The path is searched for as an encoded JSON string, quotes included, so "a/b.pdf" is
            // not found inside "x/a/b.pdf". The instr function compares literally, whereas LIKE
            // would treat the underscores in a path as wildcards.
            const QString quoted = SyncCanonicalJson::encode(JsonValue(relative));
            if (count(QStringLiteral("SELECT 1 FROM drive_outbox WHERE instr(payload, ?) > 0 LIMIT 1"), quoted))
                return false;
            if (key)
                deleteConsentPdfIntentIfMatches(tx, id, *key, patient, relative);
            if (!QFileInfo::exists(local))
                return true;
            // A failed remove is accepted if the file is gone anyway. Otherwise it throws: a plain
            // return of false would let the transaction finish with the intent deleted and the
            // file still there.
            if (!QFile::remove(local) && QFileInfo::exists(local))
                throw StateError(QStringLiteral("consent_pdf_filing_discard_failed"));
            return !QFileInfo::exists(local);
        });
    });
    return gone;
}

// ---------------------------------------------------------------------------------------------
// Reconciliation

bool ConsentPdfFiling::reconcileOne(const std::shared_ptr<Database>& db, const BoundLifecycle& lifecycle,
                                    const QStringList& storageKeys, const QString& key, const QString& value)
{
    // Nothing in the row is taken on trust: each member is checked again before its path is used.
    // A row that fails is skipped and stays where it is, and the result is false.
    if (!isIntentKey(key) || TextUtils::utf8Length(value) > kMaxValueBytes)
        return false;
    const std::optional<JsonObject> o = decodeObject(value);
    if (!o || !versionOne(*o))
        return false;
    const QString documentId = textMember(*o, "document_id");
    QString patient = TextUtils::trim(textMember(*o, "patient_id")).toUpper();
    if (patient.isEmpty())
        return false;
    // Brings the number to the form with a leading P: "12" and "p12" both become "P12". The key is
    // then recomputed with this form.
    if (!patient.startsWith(u'P'))
        patient.prepend(u'P');
    const QString tenant = textMember(*o, "tenant_namespace");
    const QString relative = textMember(*o, "relative_path");
    const QString fileName = textMember(*o, "file_name");
    const QString hash = textMember(*o, "content_hash");
    // The tenant is bounded here as well, since in this method it comes straight from the row. An
    // empty hash is allowed because an intent may have been left before it was bound.
    if (!bounded(documentId, 256) || !bounded(patient, 256) || !bounded(tenant, 256) || !bounded(relative, 1024)
        || TextUtils::trim(relative) != relative || !safeRelative(relative) || !bounded(fileName, 256)
        || (!hash.isEmpty() && !isHash(hash)))
        return false;
    // Rows of a tenant this lifecycle does not accept are left for a run that does accept it.
    if (!lifecycle.acceptedTenantNamespaces.contains(tenant)
        || intentKey(documentId, patient, tenant, relative, fileName) != key)
        return false;
    if (StoragePathManager::isTextPayloadSentinel(relative))
        return false;
    const std::optional<QString> storageKey = ownedConsentKey(relative, storageKeys, patient);
    if (!storageKey)
        return false;

    bool queued = false;
    const QString local = _deps.toLocalPath(relative);
    ClinicalMediaStore::withFilePublication(local, [&] {
        bool verified = false;
        if (!hash.isEmpty()) {
            // The file is read and hashed before the transaction, so the database is not held up
            // by it, and the publication lock keeps the result current. A failure only leaves
            // verified false; the barrier branch below must still run for a missing or unreadable
            // file.
            try {
                requireConsentPdfPlaintextReadback(local, hash, relative);
                verified = true;
            } catch (const std::exception&) {
            }
        }
        const QString stamp = nowText();
        db->transaction([&](Database& tx) {
            // The database and the lifecycle may have been replaced since the run began. If either
            // differs, nothing is written, because the tenants and storage keys in hand belong to
            // the earlier binding.
            const std::optional<BoundLifecycle> now = _deps.syncLifecycle();
            if (_deps.database() != db || !now || now->identity != lifecycle.identity)
                return;
            // The barrier is looked at before the document row, so an erased patient's file is
            // queued even if it was filed completely and whatever its hash says.
            if (const std::optional<Barrier> barrier =
                    newestBarrier(tx, lifecycle.acceptedTenantNamespaces, patient)) {
                mergeErasureRow(tx, *barrier, relative, patient, *storageKey, stamp);
                queued = true;
                deleteConsentPdfIntentIfMatches(tx, documentId, key, patient, relative);
                return;
            }
            const auto rows = tx.query(QStringLiteral("SELECT id, patient_id, file_path, file_name, doc_type, deleted_at "
                                                      "FROM local_documents WHERE id = ? OR file_path = ? LIMIT 2"),
                                       {documentId, relative});
            // Two rows mean that the ID and the path belong to different documents, and none means
            // that the filing was not completed. In both cases, as with an unverified file, the
            // intent is kept.
            if (rows.size() != 1 || !verified)
                return;
            const SqlRow& r = rows.first();
            // The intent is finished only when the live document row agrees in every member. The
            // hash is passed on, so the delete still fails to match if the row was bound
            // differently since it was read.
            if (r.at(0).toText() == documentId && PatientNumber::canonical(r.at(1).toText()) == patient
                && r.at(2).toText() == relative && r.at(3).toText() == fileName && r.at(4).toText() == kDocType
                && r.at(5).isNull())
                deleteConsentPdfIntentIfMatches(tx, documentId, key, patient, relative, hash);
        });
    });
    return queued;
}

// Works through the pending intents in key order, a limited number per run, and remembers where it
// stopped. With keys 1 to 9 and a cursor at 5, a run takes 6 to 9, wraps, and takes 1 to 5 if the
// limit allows.
void ConsentPdfFiling::reconcileConsentPdfFilingIntents()
{
    const Lease lease{_deps.enterErasureQueueMutation()};
    const std::shared_ptr<Database> db = _deps.database();
    const std::optional<BoundLifecycle> lifecycle = _deps.syncLifecycle ? _deps.syncLifecycle() : std::nullopt;
    if (!db || !db->isOpen() || !lifecycle)
        return;
    const QStringList storageKeys = _deps.clinicStorageKeys();

    QString start;
    {
        // The cursor is locked only while it is read and written, not during the run.
        std::lock_guard lock(_cursorMutex);
        start = _reconcileAfter;
    }
    QString last = start;
    // An empty cursor means that the run begins at the smallest key, so there is nothing to wrap
    // around to.
    bool wrapped = start.isEmpty();
    int seen = 0;
    bool anyQueued = false;
    while (seen < kReconcileKeysPerRun) {
        const int limit = std::min(kReconcilePage, kReconcileKeysPerRun - seen);
        // Each page continues after the last key seen instead of using an offset, so rows deleted
        // by this run do not make later ones slip past.
        auto rows = db->query(QStringLiteral("SELECT key, value FROM device_settings WHERE key GLOB "
                                             "'consent_pdf_pending_[0-9a-f]*' AND key > ? ORDER BY key ASC LIMIT ?"),
                              {last, qint64(limit)});
        if (wrapped) {
            // Past the wrap, the keys the run began after have had their turn already.
            QList<SqlRow> kept;
            for (const SqlRow& row : rows) {
                if (start.isEmpty() || row.at(0).toText() <= start)
                    kept.append(row);
            }
            const bool reachedStart = kept.size() < rows.size();
            rows = kept;
            if (rows.isEmpty())
                break;
            Q_UNUSED(reachedStart);
        } else if (rows.isEmpty()) {
            // Nothing is left after the cursor, so the search restarts from the smallest key. The
            // flag makes sure that this happens once per run.
            wrapped = true;
            last.clear();
            continue;
        }
        for (const SqlRow& row : rows) {
            ++seen;
            // The count and the position move on before the row is handled, so a row that throws
            // uses up its turn and cannot hold the run in place.
            last = row.at(0).toText();
            try {
                // The call stands on the left of the or, so it is made for every row even after
                // one has been queued.
                anyQueued = reconcileOne(db, *lifecycle, storageKeys, last, row.at(1).toText()) || anyQueued;
            } catch (const std::exception&) {
            }
        }
    }
    {
        std::lock_guard lock(_cursorMutex);
        // A run that saw every key starts the next one from the smallest again.
        _reconcileAfter = seen < kReconcileKeysPerRun ? QString() : last;
    }
    // Called once for the whole run, while the lease is still held.
    if (anyQueued)
        afterQueued();
}
