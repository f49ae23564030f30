/*
 * Keeps the rows of local_documents and commits local changes together with their sync events; a
 * deletion that came from sync changes the row without a new event. A save, append or edit
 * normalises its ids, asks the migration policy, changes the row and reads it back as the event's
 * payload. Files are handled around that transaction: a save or consent filing that names a
 * content hash has the file checked against it first, under the file's publication, and a deleted
 * document's file is removed afterwards. Reads go straight to the open database and give an empty
 * result without one.
 */
#include "services/media/local_document_store.h"
#include "services/media/local_document_write_authorization_revoked.h"
#include "services/local_write_binding_changed.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/halvyra_error.h"
#include "runtime/secure_buffer.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/app_event_bus.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_document_version_changed.h"
#include "services/media/local_media_publication.h"
#include "services/media/patient_erasure_barriers.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"
#include "services/sync/inventory_legacy_write_after_cutover.h"
#include "services/sync/inventory_migration_policy.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_version.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"
#include "utils/clinic_date_time.h"

#include <QFile>
#include <QRegularExpression>
#include <future>

// Stands in file_path for documents whose content is the text in file_content and which have no
// file of their own.
const QString LocalDocumentStore::kTextPayload = QStringLiteral("text_payload");
const QString LocalDocumentStore::kDocumentTombstonePrefix = QStringLiteral("tombstone_document_");
const QString LocalDocumentStore::kMessageLogTombstonePrefix = QStringLiteral("tombstone_message_log_");
// Rows count as live with either a null or an empty deleted_at, so both spellings have to be
// accepted wherever this predicate is joined into a query.
const QString LocalDocumentStore::kLivePredicate = QStringLiteral("(deleted_at IS NULL OR deleted_at = '')");

namespace {

// The order matters: documentRow builds its members in this order and insertRow binds them by
// position. A column added here also needs its member there and one more placeholder in the
// insert.
const QString kColumns = QStringLiteral(
    "id, patient_id, file_path, media_content_hash, file_name, doc_type, file_content, created_at, updated_at, "
    "search_tags, deleted_at");
// Plaintexts below this size are hashed on the calling thread: 65535 bytes stay inline, 65536 go
// to a worker.
constexpr qsizetype kInlineHashBytes = 65536;

// Trims the id and refuses one that is then empty, so " a1 " and "a1" name the same row. The name
// goes into the error to tell the caller which argument was wrong.
QString canonicalId(const QString& value, const QString& name)
{
    const QString id = TextUtils::trim(value);
    if (id.isEmpty())
        throw ArgumentError(name, QStringLiteral("A nonempty canonical ID is required."));
    return id;
}

// Rows, ownership checks and erasure barriers compare patient numbers as text, so writers bring
// the number to its canonical form first. A number without such a form throws instead of being
// stored.
QString canonicalPatient(const QString& value)
{
    const QString number = PatientNumber::canonical(value);
    if (number.isEmpty())
        throw ArgumentError(QStringLiteral("patientNumber"), QStringLiteral("A nonempty canonical ID is required."));
    return number;
}

// Accepts exactly 64 lowercase hex digits. Uppercase is refused because hashes are compared here
// as plain strings, where "AB" and "ab" would differ.
bool isContentHash(const QString& text) { return text.size() == 64 && ByteCodecs::isLowerHex(text); }

SqlValue sqlOf(const std::optional<QString>& text) { return text ? SqlValue(*text) : SqlValue(); }

// A null or non-text column reads as an empty string, so callers cannot tell a missing value from
// an empty one.
QString textOf(const SyncStoredRow& row, const QString& column)
{
    const QString* text = row.value(column).json().stringPtr();
    return text ? *text : QString();
}

JsonObject jsonOf(const SyncStoredRow& row)
{
    JsonObject out;
    for (const auto& [key, value] : row.members())
        out.insert(key, value.json());
    return out;
}

// The timestamp of a document as the rows keep it, from any ISO text the Part accepts: a zone
// (Z or an offset) is honoured; a text without one is a local wall-clock time.
std::optional<Instant> parseDateTime(const QString& text)
{
    const QString t = TextUtils::trim(text);
    if (t.isEmpty())
        return std::nullopt;
    Instant fields;
    try {
        // Reads the fields as if they were UTC, whether or not the text names a zone; the steps
        // below correct that for zoneless text. Purely numeric epochs are rejected rather than
        // guessed at as seconds or milliseconds.
        fields = SyncLegacyTimestamp::parseUtc(JsonValue(t), SyncEpochUnit::rejectNumeric);
    } catch (const FormatError&) {
        return std::nullopt;
    }
    // The pattern is anchored at the end and wants a Z or an offset such as +02:00. A bare date of
    // ten characters, "2024-03-05", is excluded by the length test and so becomes local midnight.
    static const QRegularExpression zone(QStringLiteral("(?:[Zz]|[+-]\\d\\d:\\d\\d)$"));
    if (t.size() > 10 && zone.match(t).hasMatch())
        return fields;
    // Takes the clock fields back out unchanged and reads them again as local time. Where local
    // time is two hours ahead of UTC, "2024-03-05T10:00:00" first parses as 10:00 UTC and ends as
    // the instant 08:00 UTC.
    const ClinicDateTime utc = ClinicDateTime::fromInstant(fields, true);
    const ClinicDateTime local = ClinicDateTime::local(utc.year(), utc.month(), utc.day(), utc.hour(), utc.minute(),
                                                       utc.second(), utc.millisecond(), utc.microsecond());
    if (!local.isValid())
        return std::nullopt;
    return local.instant();
}

// SHA-256 of a plaintext; from 64 KiB up on a worker thread of its own, so that a large file
// never holds up the calling service thread's other work longer than the hash takes.
QString plaintextHash(const SecureBuffer& plain)
{
    // The size is compared as a signed value to match the type of the threshold.
    if (qsizetype(plain.size()) < kInlineHashBytes)
        return clinicalMediaContentHash(plain.view());
    // get() waits for the worker, which is why capturing the buffer by reference holds; it also
    // rethrows here whatever the hash threw there.
    return std::async(std::launch::async, [&plain] { return clinicalMediaContentHash(plain.view()); }).get();
}

// The commit path's local mutation: one mutation with its events through the lifecycle's event
// store, the events then handed to the post-commit effects.
template <class R>
R commitLocalMutation(const LocalMutationLifecycle& lifecycle, SyncAction action, const QString& id,
                      std::function<JsonObject(const R&, const SyncVersion&)> payload,
                      std::function<R(Database&, const SyncVersion&)> write)
{
    auto committed = lifecycle.eventStore->commitMutationWithEvents<R>(action, id, SyncEntityType::document,
                                                                       std::move(payload), std::move(write));
    // Runs after the store has returned, thus after the commit. An exception from this step
    // reaches the caller although the mutation is already in the database.
    if (lifecycle.postCommit)
        lifecycle.postCommit(committed.events);
    return std::move(committed.result);
}

// The same hand-off as commitLocalMutation for a body that appends several mutations, or none, to
// one batch. A body that returns early without appending still has its return value passed back.
template <class R>
R commitLocalBatch(const LocalMutationLifecycle& lifecycle, const std::function<R(SyncMutationBatch&)>& body)
{
    auto committed = lifecycle.eventStore->commitBatchWithEvents<R>(body);
    if (lifecycle.postCommit)
        lifecycle.postCommit(committed.events);
    return std::move(committed.result);
}

JsonValue optionalText(const std::optional<QString>& text) { return text ? JsonValue(*text) : JsonValue(); }

// A live document row in the column order of the table.
SyncStoredRow documentRow(const QString& id, const QString& patient, const QString& relative,
                          const std::optional<QString>& mediaHash, const QString& fileName, const QString& docType,
                          const std::optional<QString>& fileContent, const QString& createdAt, const QString& updatedAt,
                          const QString& searchTags)
{
    return SyncStoredRow{
        {QStringLiteral("id"), id},
        {QStringLiteral("patient_id"), patient},
        {QStringLiteral("file_path"), relative},
        {QStringLiteral("media_content_hash"), optionalText(mediaHash)},
        {QStringLiteral("file_name"), fileName},
        {QStringLiteral("doc_type"), docType},
        {QStringLiteral("file_content"), optionalText(fileContent)},
        {QStringLiteral("created_at"), createdAt},
        {QStringLiteral("updated_at"), updatedAt},
        {QStringLiteral("search_tags"), searchTags},
        {QStringLiteral("deleted_at"), JsonValue()},
    };
}

// Inserts a document row (11 columns); replacing one with the same id when asked.
void insertRow(Database& tx, const SyncStoredRow& row, bool replace)
{
    // Binds the members by position, so the row has to come from documentRow. A value that is not
    // null must be text, because the string pointer is dereferenced without a test.
    QList<SqlValue> values;
    for (const auto& [key, value] : row.members())
        values.append(value.isNull() ? SqlValue() : SqlValue(*value.json().stringPtr()));
    // With replace, a row of the same id is overwritten whole, which also clears its deleted_at
    // and brings a deleted document back. Without it, a duplicate id makes the statement fail,
    // which is what an append relies on.
    tx.execute((replace ? QStringLiteral("INSERT OR REPLACE INTO local_documents (") : QStringLiteral("INSERT INTO local_documents ("))
                   + kColumns + QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
               values);
}

// Queues a document's file for its upload to Drive.
void insertUploadRow(Database& db, const QString& fileName, const QString& filePath, const QString& patient,
                     const QString& createdAt)
{
    db.execute(QStringLiteral("INSERT INTO upload_queue (patient_id, file_path, file_name, status, created_at) "
                              "VALUES (?, ?, ?, 'pending', ?)"),
               {patient, filePath, fileName, createdAt});
}

// Encodes the row that the write callback returned, which is the one read back from the table, so
// the event carries what was stored and not what the caller passed in.
JsonObject upsertPayload(const SyncStoredRow& row, const SyncVersion&)
{
    return SyncPayloadContracts::encodeUpsert(SyncEntityType::document, row);
}

}  // namespace

LocalDocumentStore::LocalDocumentStore(Dependencies deps) : _deps(std::move(deps))
{
    // The system clock is not owned here, hence the empty deleter.
    if (!_deps.clock)
        _deps.clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
    // The dependency is a plain pointer, so a bus made here needs _ownedEventBus to keep it alive
    // as long as the store.
    if (!_deps.eventBus) {
        _ownedEventBus = std::make_shared<AppEventBus>();
        _deps.eventBus = _ownedEventBus.get();
    }
    // Until a real check is configured, a filing that carries an intent key is refused: an intent
    // nobody can confirm counts as missing.
    if (!_deps.consent.requireIntent)
        _deps.consent.requireIntent = [](Database&, const QString&, const QString&, const QString&, const QString&,
                                         const LocalMutationLifecycle&, const QString&, const QString&) {
            throw StateError(QStringLiteral("consent_pdf_filing_intent_missing"));
        };
    if (!_deps.consent.deleteIntentIfMatches)
        _deps.consent.deleteIntentIfMatches = [](Database&, const QString&, const QString&, const QString&,
                                                 const QString&) {};
    // The default readback opens the stored file, hashes its plaintext and compares. The hash's
    // form is tested first, so a malformed one is reported as missing before the file is read at
    // all.
    if (!_deps.consent.requirePlaintextReadback)
        _deps.consent.requirePlaintextReadback = [](const QString& file, const QString& contentHash,
                                                    const QString& relativePath) {
            const QString hash = TextUtils::trim(contentHash);
            if (!isContentHash(hash))
                throw StateError(QStringLiteral("consent_pdf_filing_content_hash_missing"));
            const std::optional<SecureBuffer> plain =
                ClinicalMediaStore::readFile(file, relativePath, ClinicalMediaStore::kMaximumPlaintextBytes);
            if (!plain)
                throw StateError(QStringLiteral("consent_pdf_filing_media_missing"));
            if (plaintextHash(*plain) != hash)
                throw StateError(QStringLiteral("consent_pdf_filing_content_mismatch"));
        };
}

// Replaces just the checks that are set in the argument; an empty function leaves the earlier one,
// or the default from the constructor, in place. This way a caller can configure one check without
// knowing the others.
void LocalDocumentStore::configureConsentFilingChecks(ConsentFilingChecks checks)
{
    std::lock_guard lock(_consentMutex);
    if (checks.requirePlaintextReadback)
        _deps.consent.requirePlaintextReadback = std::move(checks.requirePlaintextReadback);
    if (checks.requireIntent)
        _deps.consent.requireIntent = std::move(checks.requireIntent);
    if (checks.deleteIntentIfMatches)
        _deps.consent.deleteIntentIfMatches = std::move(checks.deleteIntentIfMatches);
}

// Returns a copy made under the mutex. A batch then runs with one consistent set, and the checks
// themselves are called without the mutex held, so a later configure call does not wait for a
// running filing.
LocalDocumentStore::ConsentFilingChecks LocalDocumentStore::consentChecks() const
{
    std::lock_guard lock(_consentMutex);
    return _deps.consent;
}

// Turns a lifecycle that cannot be had into null, for callers that want to compare pointers. Code
// that is about to commit calls _deps.lifecycle() directly, so that the actual error reaches its
// caller.
std::shared_ptr<const LocalMutationLifecycle> LocalDocumentStore::lifecycleOrNull() const
{
    try {
        return _deps.lifecycle();
    } catch (const std::exception&) {
        return nullptr;
    }
}

// A closed database counts the same as none, which spares the callers a second test.
std::shared_ptr<Database> LocalDocumentStore::openDatabase() const
{
    auto db = _deps.database();
    return db && db->isOpen() ? db : nullptr;
}

QString LocalDocumentStore::nowText() const { return _deps.clock->now().toIsoString(); }

// Called inside the write callback just after the row was written. Finding no row there means the
// write did not take effect, and the throw stops the mutation from being recorded with an empty
// payload.
SyncStoredRow LocalDocumentStore::readRow(Database& tx, const QString& id) const
{
    const auto rows =
        tx.query(QStringLiteral("SELECT ") + kColumns + QStringLiteral(" FROM local_documents WHERE id = ? LIMIT 1"), {id});
    if (rows.isEmpty())
        throw StateError(QStringLiteral("local_document_write_lost"));
    return SyncStoredRow::fromSql(rows.first());
}

// ---------------------------------------------------------------------------------------------
// Save

bool LocalDocumentStore::saveLocalDocument(const QString& docType, const QString& fileName, const QString& filePath,
                                           const QString& documentId, const QString& patientId,
                                           const QString& searchTags, const SaveOptions& options)
{
    // A binding that is already stale ends the save quietly with false. Once the transaction has
    // begun the same condition throws, because by then the callback has to be abandoned. A binding
    // without an isCurrent function counts as stale.
    if (options.binding && !(options.binding->isCurrent && options.binding->isCurrent()))
        return false;

    // These three values are the authority the file is read under. They are captured together
    // before any work, so that a database switch during the hashing below can be noticed by
    // comparing against them.
    const std::shared_ptr<Database> capturedDb = openDatabase();
    const std::shared_ptr<const LocalMutationLifecycle> capturedLifecycle = lifecycleOrNull();
    const std::uint64_t capturedGeneration = _deps.readBindingGeneration();
    const std::optional<QString>& expectedHash = options.expectedMediaContentHash;
    // Does nothing for a save without an expected hash. With one, the database, the lifecycle and
    // the generation must all be the captured ones; a null database or lifecycle also fails, so
    // such a save throws where a plain one returns false.
    auto requireMediaBinding = [&] {
        if (!expectedHash)
            return;
        if (!capturedDb || !capturedLifecycle || openDatabase() != capturedDb || lifecycleOrNull() != capturedLifecycle
            || _deps.readBindingGeneration() != capturedGeneration)
            throw StateError(QStringLiteral("document_media_authority_changed"));
    };
    requireMediaBinding();
    if (expectedHash && !isContentHash(*expectedHash))
        throw FormatError(QStringLiteral("document_media_hash_invalid"));

    const QString id = canonicalId(documentId, QStringLiteral("id"));
    const QString patient = canonicalPatient(patientId);
    // Tested after the ids, so a bad id or patient number throws even while the database is
    // closed.
    if (!capturedDb)
        return false;

    const QString relative = _deps.toRelativePath(filePath);
    const QString now = nowText();
    // An absent or unreadable creation time falls back to the same instant as updated_at. The row
    // is built once, before the transaction, and both the migration policy and the insert see this
    // one.
    const SyncStoredRow row = documentRow(id, patient, relative, expectedHash, fileName, docType, options.fileContent,
                                          canonicalCreatedAt(options.createdAt).value_or(now), now, searchTags);

    // Uses the test that reads inside the transaction, so that the answer belongs to the same
    // state of the database as the write.
    auto requireCallerBinding = [&](Database& tx) {
        if (options.binding
            && !(options.binding->isCurrentInTransaction && options.binding->isCurrentInTransaction(tx)))
            throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::documentBindingChanged);
    };
    auto requireGuard = [&](Database& tx) {
        if (options.writeGuard && !options.writeGuard(tx))
            throw LocalDocumentWriteAuthorizationRevoked();
    };

    // The sealed hash is empty for a save that names no expected hash. The lifecycle is fetched
    // here and not taken from the capture, so a plain save without one fails with the lifecycle's
    // own error.
    auto commit = [&](const std::optional<QString>& sealedHash) {
        const std::shared_ptr<const LocalMutationLifecycle> lifecycle = _deps.lifecycle();
        commitLocalMutation<SyncStoredRow>(
            *lifecycle, SyncAction::upsert, id, &upsertPayload, [&](Database& tx, const SyncVersion&) {
                // The checks before the first write run from the caller's standing to the
                // document's state: binding, live patient, guard, version, migration policy. The
                // order decides which error a save with several problems reports.
                if (options.binding) {
                    requireCallerBinding(tx);
                    requireMediaBinding();
                }
                if (expectedHash) {
                    // A patient behind an erasure barrier must not get a new media row. The test
                    // covers the tenant's accepted namespaces, and it runs in the transaction so
                    // that a barrier set before it began is seen.
                    PatientErasureBarriers::requireLivePatient(tx, lifecycle->acceptedTenantNamespaces, patient);
                    requireMediaBinding();
                }
                requireGuard(tx);
                // Asked before the row is replaced, since the precondition is about the version
                // that is on file now.
                if (options.versionPrecondition && !options.versionPrecondition(tx))
                    throw LocalDocumentVersionChanged();
                if (auto refusal = InventoryMigrationPolicy::refusalFor(tx, id, SyncEntityType::document, jsonOf(row)))
                    InventoryMigrationPolicy::refuse(*refusal);
                insertRow(tx, row, true);
                // Recorded in the same transaction as the row, so that the row and the record of
                // its file commit or fail together.
                LocalMediaPublication::record(tx, expectedHash, relative, sealedHash);
                if (options.queueUpload)
                    insertUploadRow(tx, fileName, filePath, patient,
                                    ClinicDateTime::fromInstant(_deps.clock->now()).toIsoString());
                // Guard, caller binding and media binding are asked a second time after the
                // writes. An authority withdrawn while they ran then throws out of the callback
                // instead of letting it return a row to commit.
                requireGuard(tx);
                if (options.binding)
                    requireCallerBinding(tx);
                requireMediaBinding();
                // The id is live again, so the mark of an earlier deletion has to go in the same
                // transaction; left behind, it would still say that this document is deleted.
                tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?"), {kDocumentTombstonePrefix + id});
                return readRow(tx, id);
            });
    };

    try {
        if (!expectedHash) {
            commit(std::nullopt);
        } else {
            // Fetching the keys and resolving the path are calls out of this class, so the binding
            // is tested again after each of them.
            const QStringList keys = _deps.acceptedMediaStorageKeys();
            requireMediaBinding();
            bool owned = false;
            // The path must belong to this patient and document type under at least one accepted
            // key. With an empty key list nothing is owned and the save throws.
            for (const QString& key : keys)
                owned = owned || StoragePathManager::isOwnedDocumentFilePathForStorageKey(relative, docType, key, patient);
            if (!owned)
                throw StateError(QStringLiteral("document_media_path_unowned"));
            const QString local = _deps.toLocalPath(relative);
            requireMediaBinding();
            // Reading, hashing and committing happen within one publication of this path.
            // finishDeletion removes files under the same lock, so the file cannot be removed by
            // it between the hash check and the commit.
            ClinicalMediaStore::withFilePublication(local, [&] {
                requireMediaBinding();
                std::optional<SecureBuffer> plain =
                    ClinicalMediaStore::readFile(local, relative, ClinicalMediaStore::kMaximumPlaintextBytes);
                if (!plain)
                    throw StateError(QStringLiteral("document_media_unavailable"));
                const QString hash = plaintextHash(*plain);
                // The plaintext is released as soon as its hash is known, so it is not held in
                // memory through the transaction.
                plain.reset();
                requireMediaBinding();
                if (hash != *expectedHash)
                    throw StateError(QStringLiteral("document_media_content_changed"));
                // The sealed hash is taken after the plaintext has matched and still under the
                // lock, so both hashes describe the same file.
                commit(LocalMediaPublication::captureSealedHash(local));
            });
        }
    } catch (const InventoryLegacyWriteAfterCutover&) {
        // A refusal by the migration policy is the one exception reported as false; the others go
        // on to the caller.
        return false;
    }

    // Emitted after the commit and outside the file lock, so a listener that reads the document
    // finds its row.
    _deps.eventBus->emit(QStringLiteral("document_added"),
                         JsonObject{{QStringLiteral("id"), id}, {QStringLiteral("patient_id"), patient}});
    return true;
}

// ---------------------------------------------------------------------------------------------
// Append if absent

std::optional<LocalDocumentStore::PreparedAppend> LocalDocumentStore::prepareAppend(const LocalDocumentAppend& append,
                                                                                 std::shared_ptr<Database>& db) const
{
    // Asked at the start and again after work that calls outside this class. isCurrent is called
    // without a null test, so an append has to supply it.
    const auto requireAuthority = [&] {
        if (!append.isCurrent())
            throw StateError(QStringLiteral("local_document_authority_changed"));
    };
    requireAuthority();
    PreparedAppend prepared;
    // Points into the caller's list, which must stay unchanged until the batch has finished with
    // the prepared entries.
    prepared.append = &append;
    prepared.id = canonicalId(append.documentId, QStringLiteral("id"));
    prepared.patient = canonicalPatient(append.patientId);
    // The first append of a batch opens the database and later ones reuse the handle, so the batch
    // cannot be prepared against two different databases.
    if (!db) {
        db = openDatabase();
        if (!db)
            return std::nullopt;
    }
    const AppendOptions& options = append.options;
    const std::optional<QString>& intentKey = options.consentFilingIntentKey;
    const bool consentForm = append.docType == QStringLiteral("consent_form");
    // Together the two tests tie the parts of a filing to each other: a consent form has an intent
    // key and a content hash, and an intent key appears on nothing but a consent form.
    // appendInTransaction relies on this when it dereferences mediaHash for an append with a key.
    if (consentForm && (!intentKey || !options.consentFilingContentHash))
        throw StateError(QStringLiteral("consent_pdf_filing_content_hash_missing"));
    if (intentKey && (!isConsentPdfIntentKey(*intentKey) || !consentForm))
        throw FormatError(QStringLiteral("Consent PDF filing intent is invalid."));
    prepared.relative = _deps.toRelativePath(append.filePath);
    requireAuthority();
    const QString now = nowText();
    // For other document types a hash given in the options is ignored and the column stays null.
    prepared.mediaHash = consentForm ? options.consentFilingContentHash : std::nullopt;
    prepared.candidate = documentRow(prepared.id, prepared.patient, prepared.relative, prepared.mediaHash, append.fileName,
                                     append.docType, options.fileContent, now, now, append.searchTags);
    return prepared;
}

// Files one prepared document inside the caller's savepoint. Refusals that are an answer come back
// as an outcome; lost authority and failed checks throw, and the caller turns that into the
// document's error. Events are collected for a hand-off after the outer commit.
LocalDocumentAppendOutcome LocalDocumentStore::appendInTransaction(Database& tx, const PreparedAppend& prepared,
                                                                   const LocalMutationLifecycle& lifecycle,
                                                                   const ConsentFilingChecks& consent,
                                                                   QList<SyncEventRecord>& events)
{
    const LocalDocumentAppend& append = *prepared.append;
    const auto requireAuthority = [&] {
        if (!append.isCurrent())
            throw StateError(QStringLiteral("local_document_authority_changed"));
    };
    const QString& id = prepared.id;
    const QString& patient = prepared.patient;
    const std::optional<QString>& intentKey = append.options.consentFilingIntentKey;
    requireAuthority();
    // Unlike saveLocalDocument, a policy rejection is an outcome here and not an exception,
    // because a batch has to report it against its document.
    if (InventoryMigrationPolicy::rejectionFor(tx, id, SyncEntityType::document, jsonOf(prepared.candidate)))
        return LocalDocumentAppendOutcome::unavailable;
    if (intentKey)
        consent.requireIntent(tx, *prepared.mediaHash, id, append.fileName, *intentKey, lifecycle, patient, prepared.relative);
    PatientErasureBarriers::requireLivePatient(tx, lifecycle.acceptedTenantNamespaces, patient);
    const auto stored =
        tx.query(QStringLiteral("SELECT ") + kColumns + QStringLiteral(" FROM local_documents WHERE id = ? LIMIT 1"), {id});
    requireAuthority();
    if (!stored.isEmpty()) {
        const SyncStoredRow existing = SyncStoredRow::fromSql(stored.first());
        std::optional<bool> same;
        // The caller's own comparison goes first and may decline to decide by returning nothing;
        // then the stored columns are compared one by one.
        if (append.options.equivalentExisting)
            same = append.options.equivalentExisting(existing);
        if (!same)
            same = sameLocalDocumentContent(existing, prepared.candidate);
        // A filing repeated after it had already succeeded ends its intent here. On a conflict the
        // intent stays, since the document it announces is not the one on file.
        if (*same && intentKey)
            consent.deleteIntentIfMatches(tx, id, *intentKey, patient, prepared.relative);
        return *same ? LocalDocumentAppendOutcome::alreadyStored : LocalDocumentAppendOutcome::conflict;
    }
    // Joins the transaction that is already open, so the row, its event and the removal of the
    // intent share the fate of the savepoint.
    auto committed = lifecycle.eventStore->commitMutationWithEventsInTransaction<SyncStoredRow>(
        tx, SyncAction::upsert, id, SyncEntityType::document, &upsertPayload, [&](Database& t, const SyncVersion&) {
            requireAuthority();
            // A plain insert: a row that appeared meanwhile fails the filing, never replaced.
            insertRow(t, prepared.candidate, false);
            t.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?"), {kDocumentTombstonePrefix + id});
            requireAuthority();
            return readRow(t, id);
        });
    if (intentKey)
        consent.deleteIntentIfMatches(tx, id, *intentKey, patient, prepared.relative);
    requireAuthority();
    // Done last, after the final authority check, so a document that throws on the way adds no
    // events to the hand-off.
    events += committed.events;
    return LocalDocumentAppendOutcome::inserted;
}

LocalDocumentAppendResult LocalDocumentStore::appendLocalDocumentIfAbsent(
    const QString& docType, const QString& fileName, const QString& filePath, const QString& documentId,
    const std::function<bool()>& isCurrent, const QString& patientId, const QString& searchTags,
    const AppendOptions& options)
{
    // A single append is a batch of one. The batch keeps errors per document, so the error is
    // thrown again here to give the caller the usual exception.
    const QList<LocalDocumentAppend> one{
        LocalDocumentAppend{docType, fileName, filePath, documentId, isCurrent, patientId, searchTags, options}};
    const QList<LocalDocumentBatchAppendResult> results = appendLocalDocumentsIfAbsent(one);
    if (results.isEmpty())
        return {LocalDocumentAppendOutcome::unavailable};
    if (results.first().error)
        std::rethrow_exception(results.first().error);
    return {results.first().outcome};
}

// The result list can be shorter than the request, because the batch stops at the first document
// that does not end on file. With three appends where the second conflicts, the results are
// inserted and conflict, and the third has no entry; callers must match by index and expect
// missing ones.
QList<LocalDocumentBatchAppendResult> LocalDocumentStore::appendLocalDocumentsIfAbsent(const QList<LocalDocumentAppend>& appends,
                                                                                   const std::function<void(Database& tx)>& whenAllOnFile,
                                                                                   bool* whenAllOnFileDone)
{
    if (whenAllOnFileDone)
        *whenAllOnFileDone = false;
    QList<LocalDocumentBatchAppendResult> results;
    // At most one append may carry an intent key, because the transaction runs inside the
    // publication of a single file. A second one is refused before anything is prepared.
    const LocalDocumentAppend* filing = nullptr;
    for (const LocalDocumentAppend& append : appends) {
        if (append.options.consentFilingIntentKey) {
            if (filing)
                throw StateError(QStringLiteral("local_document_batch_one_filing_only"));
            filing = &append;
        }
    }
    // What is checked before the transaction fails the first document as a single append
    // would; for a later one it ends the batch before that document.
    QList<PreparedAppend> prepared;
    std::shared_ptr<Database> db;
    for (const LocalDocumentAppend& append : appends) {
        try {
            std::optional<PreparedAppend> one = prepareAppend(append, db);
            // Happens when no database can be opened, which is settled at the first append; the
            // answer is then a single unavailable.
            if (!one) {
                results.append({LocalDocumentAppendOutcome::unavailable, nullptr});
                return results;
            }
            prepared.append(std::move(*one));
        } catch (...) {
            if (prepared.isEmpty())
                throw;
            break;
        }
    }
    if (prepared.isEmpty())
        return results;
    const std::shared_ptr<const LocalMutationLifecycle> lifecycle = _deps.lifecycle();
    if (!appends.first().isCurrent())
        throw StateError(QStringLiteral("local_document_authority_changed"));
    // Copied once, so that documents of one batch are not judged by different checks if the
    // configuration changes meanwhile.
    const ConsentFilingChecks consent = consentChecks();

    // In order, each in a savepoint of one transaction: a document refused or failing keeps
    // those before it and ends the batch; the later ones are not attempted.
    QList<SyncEventRecord> events;
    bool whenAllRan = false;
    auto batchTransaction = [&] {
        results.clear();
        events.clear();
        whenAllRan = false;
        db->transaction([&](Database& tx) {
            for (const PreparedAppend& one : prepared) {
                LocalDocumentBatchAppendResult result;
                try {
                    result.outcome =
                        tx.savepoint([&](Database& sp) { return appendInTransaction(sp, one, *lifecycle, consent, events); });
                } catch (...) {
                    result.error = std::current_exception();
                }
                results.append(result);
                // inserted and alreadyStored both let the batch go on; conflict, unavailable and
                // an error end it. The loop is left normally, so the transaction commits what came
                // before.
                if (result.error || !LocalDocumentAppendResult{result.outcome}.isOnFile())
                    break;
            }
            // Comparing with the requested count matters: a batch cut short during preparation has
            // fewer results than appends, even if those few are on file, and must not run the
            // callback.
            if (whenAllOnFile && results.size() == appends.size() && !results.last().error
                && LocalDocumentAppendResult{results.last().outcome}.isOnFile()) {
                // The callback has a savepoint of its own. If it throws, the documents stay on
                // file and the flag stays false, which is how the caller learns that the callback
                // did not take effect.
                try {
                    tx.savepoint([&](Database& sp) { whenAllOnFile(sp); });
                    whenAllRan = true;
                } catch (...) {
                }
            }
        });
    };
    if (!filing) {
        batchTransaction();
    } else {
        // A batch with a filing runs inside the publication of its file. The content is read back
        // there just before the transaction, so that the row is not written for a file that
        // differs from the announced hash.
        const QString relative = _deps.toRelativePath(filing->filePath);
        const QString local = _deps.toLocalPath(relative);
        ClinicalMediaStore::publishing(local, [&] {
            consent.requirePlaintextReadback(local, *filing->options.consentFilingContentHash, relative);
            batchTransaction();
            return true;
        });
    }

    if (whenAllOnFileDone)
        *whenAllOnFileDone = whenAllRan;
    // After the commit each document's authority is asked again, as a single append asks: a
    // refusal there is that document's error (it is on file).
    bool handedOff = false;
    for (qsizetype i = 0; i < results.size(); ++i) {
        LocalDocumentBatchAppendResult& result = results[i];
        // Results and prepared entries share their index, since the transaction went through the
        // prepared ones in order and stopped early at most.
        if (result.error)
            continue;
        try {
            // An authority that is gone skips the hand-off and the app event but leaves the
            // outcome as it is, because the row is committed. If the question itself throws, the
            // exception becomes this document's error.
            if (!prepared.at(i).append->isCurrent())
                continue;
            // The events of the whole batch go out once, with the first document whose authority
            // still holds. The flag is set before the call, so a hand-off that throws is not
            // repeated for the next document.
            if (!handedOff && lifecycle->postCommit && !events.isEmpty()) {
                handedOff = true;
                lifecycle->postCommit(events);
            }
            // An already stored document is not announced again. The authority is asked once more
            // because the hand-off above may have changed it.
            if (result.outcome == LocalDocumentAppendOutcome::inserted && prepared.at(i).append->isCurrent())
                _deps.eventBus->emit(QStringLiteral("document_added"),
                                     JsonObject{{QStringLiteral("id"), prepared.at(i).id},
                                                {QStringLiteral("patient_id"), prepared.at(i).patient}});
        } catch (...) {
            result.error = std::current_exception();
        }
    }
    return results;
}

// ---------------------------------------------------------------------------------------------
// Text documents in one batch

bool LocalDocumentStore::saveTextDocumentBatch(const std::function<QList<LocalTextDocument>(Database& tx)>& plan)
{
    // Tested first so that a closed database gives false, where asking for the lifecycle could
    // throw.
    if (!openDatabase())
        return false;
    const std::shared_ptr<const LocalMutationLifecycle> lifecycle = _deps.lifecycle();
    QList<std::pair<QString, QString>> written;  // id, patient
    try {
        commitLocalBatch<bool>(*lifecycle, [&](SyncMutationBatch& batch) {
            Database& tx = batch.transaction();
            // The plan runs inside the transaction, so what it reads to choose the documents
            // cannot be out of step with what is then written.
            const QList<LocalTextDocument> documents = plan(tx);
            // One time for the whole batch; its documents carry equal created_at and updated_at
            // texts.
            const QString now = nowText();
            for (const LocalTextDocument& document : documents) {
                const QString id = canonicalId(document.id, QStringLiteral("id"));
                const QString patient = canonicalPatient(document.patientId);
                const SyncStoredRow row = documentRow(id, patient, kTextPayload, std::nullopt, document.fileName,
                                                      document.docType, document.fileContent, now, now, document.searchTags);
                // A refusal of one document throws out of the batch body, and the method returns
                // false without announcing the documents already listed in written.
                if (auto refusal = InventoryMigrationPolicy::refusalFor(tx, id, SyncEntityType::document, jsonOf(row)))
                    InventoryMigrationPolicy::refuse(*refusal);
                batch.appendMutation<SyncStoredRow>(SyncAction::upsert, id, SyncEntityType::document, &upsertPayload,
                                                    [&](Database& t, const SyncVersion&) {
                                                        insertRow(t, row, true);
                                                        t.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?"),
                                                                  {kDocumentTombstonePrefix + id});
                                                        return readRow(t, id);
                                                    });
                written.append({id, patient});
            }
            return true;
        });
    } catch (const InventoryLegacyWriteAfterCutover&) {
        return false;
    }
    // The list is filled during the batch and read after the commit. A document planned twice
    // under one id is announced twice.
    for (const auto& [id, patient] : written)
        _deps.eventBus->emit(QStringLiteral("document_added"),
                             JsonObject{{QStringLiteral("id"), id}, {QStringLiteral("patient_id"), patient}});
    return true;
}

// ---------------------------------------------------------------------------------------------
// Edits

bool LocalDocumentStore::updateLocalDocumentText(const QString& documentId, const QString& text)
{
    // Blank text is stored as null: "  " clears file_content, while " note " is stored as "note".
    const QString trimmed = TextUtils::trim(text);
    return updateDocument(documentId, QStringLiteral("file_content"),
                          trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed));
}

bool LocalDocumentStore::updateLocalDocumentName(const QString& documentId, const QString& fileName)
{
    return updateDocument(documentId, QStringLiteral("file_name"), fileName);
}

// Changes one text column of an existing row and appends the matching event. The result is false
// without a database, without a row of this id, or when the migration policy rejects the document.
// The id is checked first and throws when empty.
bool LocalDocumentStore::updateDocument(const QString& documentId, const QString& column,
                                        const std::optional<QString>& value)
{
    const QString id = canonicalId(documentId, QStringLiteral("docId"));
    if (!openDatabase())
        return false;
    const std::shared_ptr<const LocalMutationLifecycle> lifecycle = _deps.lifecycle();
    return commitLocalBatch<bool>(*lifecycle, [&](SyncMutationBatch& batch) {
        Database& tx = batch.transaction();
        const auto rows = tx.query(QStringLiteral("SELECT id, doc_type FROM local_documents WHERE id = ? LIMIT 1"), {id});
        if (rows.isEmpty())
            return false;
        // The policy is given the stored document type, since an edit does not bring one along.
        const JsonObject values{{QStringLiteral("doc_type"), rows.first().value(QStringLiteral("doc_type")).toText()}};
        if (InventoryMigrationPolicy::rejectionFor(tx, id, SyncEntityType::document, values))
            return false;
        // updated_at comes from the version of this very mutation and not from the clock, so the
        // row and its event agree on the time of the edit. The whole row is then read back,
        // because the payload is that of a full document and not of one column.
        batch.appendMutation<SyncStoredRow>(
            SyncAction::upsert, id, SyncEntityType::document, &upsertPayload,
            [&](Database& t, const SyncVersion& version) {
                // column is one of two fixed names chosen above, never outside text.
                t.execute(QStringLiteral("UPDATE local_documents SET ") + column
                              + QStringLiteral(" = ?, updated_at = ? WHERE id = ?"),
                          {sqlOf(value), Instant::fromMicros(version.physicalMicros()).toIsoString(), id});
                return readRow(t, id);
            });
        return true;
    });
}

// ---------------------------------------------------------------------------------------------
// Delete

void LocalDocumentStore::deleteLocalDocument(const QString& documentId, const DeleteOptions& options)
{
    const QString id = canonicalId(documentId, QStringLiteral("docId"));
    std::shared_ptr<Database> db = openDatabase();
    if (!db)
        return;
    // A binding captured on another database handle ends the deletion without an error: the id was
    // meant for rows that are not in this database.
    if (options.binding && options.binding->handle != reinterpret_cast<std::uintptr_t>(db.get()))
        return;
    // No binding means no restriction. With a transaction at hand the test is made inside it,
    // otherwise the plain one is used; a binding that lacks the needed function counts as not
    // current.
    auto bindingCurrent = [&](Database* tx) {
        if (!options.binding)
            return true;
        if (tx)
            return options.binding->isCurrentInTransaction && options.binding->isCurrentInTransaction(*tx);
        return options.binding->isCurrent && options.binding->isCurrent();
    };
    auto requireBinding = [&](Database* tx) {
        if (!bindingCurrent(tx))
            throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);
    };
    if (options.binding)
        requireBinding(options.transaction);

    // Keeps what finishDeletion needs to find the file. The values are read before the update and
    // handed over, so the file step does not have to trust a row that may have changed since.
    auto yielded = [](const SqlRow& row) {
        return Deleted{row.value(QStringLiteral("doc_type")).toText(), row.value(QStringLiteral("file_path")).toText(),
                       row.value(QStringLiteral("patient_id")).toText()};
    };

    std::optional<Deleted> deleted;
    QString deletedAt;
    // A local deletion makes a new event under the next version. An incoming one has its event
    // already, so it changes the row and tombstone directly and appends nothing.
    if (!options.fromSync) {
        const std::shared_ptr<const LocalMutationLifecycle> lifecycle = _deps.lifecycle();
        bool rejected = false;
        commitLocalBatch<bool>(*lifecycle, [&](SyncMutationBatch& batch) {
            Database& tx = batch.transaction();
            const auto rows = tx.query(
                QStringLiteral("SELECT file_path, patient_id, doc_type FROM local_documents WHERE id = ? LIMIT 1"), {id});
            // Without a row the policy is asked with no document type, and the deletion still goes
            // ahead: event and tombstone are written, the update matches nothing, and no file is
            // considered.
            JsonObject values;
            if (!rows.isEmpty())
                values.insert(QStringLiteral("doc_type"), rows.first().value(QStringLiteral("doc_type")).toText());
            if (InventoryMigrationPolicy::rejectionFor(tx, id, SyncEntityType::document, values)) {
                rejected = true;
                return false;
            }
            // The payload callback receives the time that the write callback returned, so the
            // event, the row and the tombstone offered for the id carry one and the same text.
            batch.appendMutation<QString>(
                SyncAction::delete_, id, SyncEntityType::document,
                [&](const QString& at, const SyncVersion&) {
                    return SyncPayloadContracts::encodeDelete(at, id, SyncEntityType::document);
                },
                [&](Database& t, const SyncVersion& version) {
                    const QString at = Instant::fromMicros(version.physicalMicros()).toIsoString();
                    t.execute(QStringLiteral("UPDATE local_documents SET deleted_at = ?1, updated_at = ?1 WHERE id = ?2"),
                              {at, id});
                    writeNewestInboundTombstone(t, at, inboundTombstoneKey(QStringLiteral("document"), id));
                    deletedAt = at;
                    return at;
                });
            if (!rows.isEmpty())
                deleted = yielded(rows.first());
            return true;
        });
        if (rejected)
            return;
    } else {
        // Brought to the stored form first, since finishDeletion later compares this text for
        // equality with the columns.
        deletedAt = canonicalInboundDeletedAt(options.deletedAt);
        auto applyIncoming = [&](Database& tx) {
            if (options.binding)
                requireBinding(&tx);
            if (InventoryMigrationPolicy::rejectionFor(tx, id, SyncEntityType::document, JsonObject{}))
                return false;
            const auto rows = tx.query(
                QStringLiteral("SELECT file_path, patient_id, doc_type FROM local_documents WHERE id = ? LIMIT 1"), {id});
            if (!rows.isEmpty())
                tx.execute(QStringLiteral("UPDATE local_documents SET deleted_at = ?1, updated_at = ?1 WHERE id = ?2"),
                           {deletedAt, id});
            // Written even when this device has no row of the document, so that the deletion is on
            // record for an id it has not seen.
            writeNewestInboundTombstone(tx, deletedAt, inboundTombstoneKey(QStringLiteral("document"), id));
            if (!rows.isEmpty()) {
                if (options.binding)
                    requireBinding(&tx);
                deleted = yielded(rows.first());
            }
            return true;
        };
        // A caller's transaction is joined rather than nested, which lets the deletion commit or
        // fail with the rest of the incoming change.
        const bool applied = options.transaction ? applyIncoming(*options.transaction)
                                                 : db->transaction([&](Database& tx) { return applyIncoming(tx); });
        // An incoming deletion that met no row stops here, without a document_deleted event; a
        // local one goes on and emits it.
        if (!applied || !deleted)
            return;
    }

    // Asked again after the write. Inside a caller's transaction the throw reaches that caller
    // while it can still give up the commit.
    if (options.binding)
        requireBinding(options.transaction);
    if (options.transaction && options.afterCommit) {
        // The deferred options drop the transaction and the callback list, because both belong to
        // a transaction that is over when this runs. The database handle is captured to keep it
        // alive; the store itself is captured by pointer and has to outlive the list.
        const DeleteOptions deferred{nullptr, options.binding, options.deletedAt, options.fromSync, options.storageKey,
                                     nullptr};
        options.afterCommit->append([this, id, deleted, deletedAt, db, deferred] {
            finishDeletion(id, deleted, deletedAt, db, deferred);
        });
        return;
    }
    finishDeletion(id, deleted, deletedAt, db, options);
}

// The part of a deletion that must not precede the commit: removing the file and telling the
// listeners. A stale binding ends it quietly, since the row change is already done and there is
// nothing left to refuse.
void LocalDocumentStore::finishDeletion(const QString& id, const std::optional<Deleted>& deleted,
                                        const QString& deletedAt, const std::shared_ptr<Database>& db,
                                        const DeleteOptions& options)
{
    auto bindingCurrent = [&] { return !options.binding || (options.binding->isCurrent && options.binding->isCurrent()); };
    if (!bindingCurrent())
        return;
    if (deleted && !deleted->path.isEmpty()) {
        try {
            // The caller may name the storage key the document was filed under; otherwise the
            // current one decides. A path outside that key, type and patient is left on the disk,
            // and the event still goes out.
            const QString key = options.storageKey.value_or(_deps.currentStorageKey());
            if (StoragePathManager::isOwnedDocumentFilePathForStorageKey(deleted->path, deleted->kind, key,
                                                                         deleted->patientId)) {
                const QString local = _deps.toLocalPath(deleted->path);
                if (!local.isEmpty()) {
                    if (openDatabase() != db)
                        return;  // the database changed before the lock: no event either
                    // Lock first, then the transaction, in the same order as saveLocalDocument.
                    // The opposite order in one of them could leave the two waiting for each
                    // other.
                    ClinicalMediaStore::withFilePublication(local, [&] {
                        db->transaction([&](Database& tx) {
                            if (options.binding
                                && !(options.binding->isCurrentInTransaction
                                     && options.binding->isCurrentInTransaction(tx)))
                                return;
                            // Counts 1 when the row is still just as this deletion left it, both
                            // times included. If the document was saved again meanwhile, its
                            // deleted_at is null, the count is 0 and the file stays.
                            const auto same = tx.queryValue(
                                QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE id = ?1 AND file_path = ?2 "
                                               "AND patient_id = ?3 AND doc_type = ?4 AND deleted_at = ?5 "
                                               "AND updated_at = ?5"),
                                {id, deleted->path, deleted->patientId, deleted->kind, deletedAt});
                            // Looks for other documents that use the same file. When two share a
                            // path, deleting the first finds 1 here and keeps the file; deleting
                            // the second finds 0 and removes it.
                            const auto sharing = tx.queryValue(
                                QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE file_path = ?1 "
                                               "AND deleted_at IS NULL AND id <> ?2"),
                                {deleted->path, id});
                            if (same.toInteger() == 1 && sharing.toInteger() == 0 && QFile::exists(local))
                                QFile::remove(local);
                        });
                    });
                }
            }
        } catch (const std::exception& error) {
            // A failed removal does not undo the deletion: it is logged by the type of the error,
            // and the event below is still emitted.
            HV_DEBUG("[Media] ", QStringLiteral("Document file removal skipped: ") + HalvyraError::typeNameOf(error));
        }
    }
    if (!bindingCurrent())
        return;
    _deps.eventBus->emit(QStringLiteral("document_deleted"), JsonObject{{QStringLiteral("id"), id}});
}

// ---------------------------------------------------------------------------------------------
// Reads and the upload queue

std::optional<SyncStoredRow> LocalDocumentStore::getDocumentById(const QString& documentId)
{
    const auto db = openDatabase();
    if (!db)
        return std::nullopt;
    // Deleted documents are returned too, so a caller that wants live ones has to look at
    // deleted_at. The path stays in its stored relative form.
    const auto rows = db->query(QStringLiteral("SELECT * FROM local_documents WHERE id = ? LIMIT 1"), {documentId});
    if (rows.isEmpty())
        return std::nullopt;
    return SyncStoredRow::fromSql(rows.first());
}

QList<SyncStoredRow> LocalDocumentStore::getLocalDocumentsForPatient(const QString& patientId)
{
    QList<SyncStoredRow> out;
    const auto db = openDatabase();
    if (!db)
        return out;
    const auto rows = db->query(QStringLiteral("SELECT * FROM local_documents WHERE patient_id = ? AND ") + kLivePredicate
                                    + QStringLiteral(" ORDER BY created_at DESC"),
                                {patientId});
    for (const SqlRow& sql : rows) {
        SyncStoredRow row = SyncStoredRow::fromSql(sql);
        const QString relative = textOf(row, QStringLiteral("file_path"));
        // A stored path this device would refuse to open (one a peer sent) shows as no file
        // rather than hiding every other document of the patient.
        QString local;
        // The empty string set above remains when the path is refused.
        try {
            local = _deps.toLocalPath(relative);
        } catch (const ArgumentError&) {
        }
        // The caller gets a path it can open under the usual name, and the stored one under
        // file_path_relative. A row from here is therefore not fit to be written back as it is.
        row.insert(QStringLiteral("file_path"), local);
        row.insert(QStringLiteral("file_path_relative"), relative);
        out.append(std::move(row));
    }
    return out;
}

QList<LocalDocumentStore::TextContent> LocalDocumentStore::getLiveTextContentsOfType(const QString& patientId,
                                                                                     const QString& docType)
{
    QList<TextContent> out;
    const auto db = openDatabase();
    if (!db)
        return out;
    const auto rows = db->query(QStringLiteral("SELECT id, patient_id, file_content FROM local_documents WHERE patient_id = ? "
                                               "AND doc_type = ? AND ")
                                    + kLivePredicate + QStringLiteral(" ORDER BY created_at DESC"),
                                {patientId, docType});
    out.reserve(rows.size());
    for (const SqlRow& row : rows) {
        // A null content reads as an empty string, and so does a cell of another type.
        auto text = [&row](int i) { return row.at(i).type() == SqlValue::Type::Text ? row.at(i).toText() : QString(); };
        out.append(TextContent{text(0), text(1), text(2)});
    }
    return out;
}

void LocalDocumentStore::enqueueUpload(const QString& fileName, const QString& filePath, const QString& patientId)
{
    // Normalised before the database is asked for, so a bad number throws even when there is no
    // database to queue in.
    const QString patient = canonicalPatient(patientId);
    const auto db = openDatabase();
    if (!db)
        return;
    insertUploadRow(*db, fileName, filePath, patient, ClinicDateTime::fromInstant(_deps.clock->now()).toIsoString());
}

// ---------------------------------------------------------------------------------------------
// Shared routines

QString LocalDocumentStore::inboundTombstoneKey(const QString& type, const QString& id)
{
    // The keys live in device_settings beside ordinary settings, and the prefix keeps them apart:
    // type "document" with id "a1" gives "tombstone_document_a1". An unknown type throws, so that
    // no mark is written under a key nobody reads.
    if (type == QStringLiteral("document"))
        return kDocumentTombstonePrefix + id;
    if (type == QStringLiteral("message_log"))
        return kMessageLogTombstonePrefix + id;
    throw ArgumentError(QStringLiteral("type"), QStringLiteral("Unsupported tombstone type."), type);
}

QString LocalDocumentStore::canonicalInboundDeletedAt(const std::optional<QString>& text) const
{
    // A missing time is treated like an unreadable one, and both become the present moment: the
    // deletion itself still counts.
    if (auto at = parseDateTime(text.value_or(QString())))
        return at->toIsoString();
    return nowText();
}

void LocalDocumentStore::writeNewestInboundTombstone(Database& tx, const QString& deletedAt, const QString& key)
{
    const SqlValue stored = tx.queryValue(QStringLiteral("SELECT value FROM device_settings WHERE key = ?"), {key});
    if (!stored.isNull()) {
        const std::optional<Instant> previous = parseDateTime(stored.toText());
        const std::optional<Instant> next = parseDateTime(deletedAt);
        // The newest deletion wins. With 10:00 UTC stored, 09:00 or another 10:00 changes nothing
        // and 11:00 replaces it. The comparison is between instants, so texts with different
        // offsets are ordered correctly. If either text cannot be read, the new one is written.
        if (previous && next && !(*next > *previous))
            return;
    }
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?, ?)"), {key, deletedAt});
}

std::optional<QString> LocalDocumentStore::canonicalCreatedAt(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    // Nothing is returned for unreadable text instead of an error; saveLocalDocument then uses the
    // present time.
    if (auto at = parseDateTime(*text))
        return at->toIsoString();
    return std::nullopt;
}

bool LocalDocumentStore::sameLocalDocumentContent(const SyncStoredRow& stored, const SyncStoredRow& candidate)
{
    // created_at and updated_at are left out, because a repeated append is built with new times
    // and would otherwise look like a conflict. deleted_at is compared: a candidate has none, so a
    // row that carries a deletion time does not match it.
    for (const char* column : {"id", "patient_id", "file_path", "media_content_hash", "file_name", "doc_type",
                               "file_content", "search_tags", "deleted_at"}) {
        const QString name = QLatin1String(column);
        if (!(stored.value(name) == candidate.value(name)))
            return false;
    }
    return true;
}

bool LocalDocumentStore::isConsentPdfIntentKey(const QString& text)
{
    static const QString prefix = QStringLiteral("consent_pdf_pending_");
    // The prefix has 20 characters, so a valid key is exactly 84 long. The length is tested first,
    // which rules out a longer text whose beginning happens to fit.
    return text.size() == prefix.size() + 64 && text.startsWith(prefix) && ByteCodecs::isLowerHex(text.mid(prefix.size()));
}
