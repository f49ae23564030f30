/*
 * Guards every change to published media with the same sequence: capture a snapshot of the
 * database and lifecycle, work out which patient the path belongs to, look for an erasure barrier,
 * and write inside a transaction that repeats the checks. File moves happen through callbacks run
 * inside that transaction, so a failure before the commit leads to undo and a success to settle.
 * Refusals and failures inside the guarded steps become false or unavailable instead of reaching
 * the caller as exceptions.
 */
#include "services/media/media_publication_decisions.h"

#include "runtime/secure_random.h"
#include "runtime/text_utils.h"
#include "services/media/local_media_publication.h"
#include "services/media/media_recovery_enqueue_denied.h"
#include "services/media/media_restore_authorities.h"
#include "services/media/patient_erasure_barriers.h"
#include "services/media/provider_signature_path.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"

#include <QSet>
#include <QThread>

namespace {

// Callers compare the result with their input and refuse on a difference, so a path with a
// backslash or outer spaces is turned away, not silently repaired.
QString normalisedMediaPath(const QString& path)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return TextUtils::trim(p);
}

QList<SqlValue> decisionTextArgs(const QStringList& values)
{
    QList<SqlValue> out;
    for (const QString& v : values)
        out.append(v);
    return out;
}

}  // namespace

MediaPublicationDecisions::MediaPublicationDecisions(MediaStoreContext context) : _context(std::move(context)) {}

// The storage key comes from the path itself and is not compared with the accepted keys here;
// publishAcceptedMediaRecoveries does its own lookup with the accepted keys for that reason. A
// managed path that yields no patient still gets the legacy test.
std::optional<QString> MediaPublicationDecisions::pathPatient(const QString& relativePath)
{
    if (const auto key = StoragePathManager::storageKeyFromManagedMediaPath(relativePath)) {
        if (auto id = StoragePathManager::patientIdFromOwnedMediaPathForStorageKey(relativePath, *key))
            return id;
    }
    return StoragePathManager::patientIdFromLegacyProfilePhotoPath(relativePath);
}

bool MediaPublicationDecisions::barrierNames(Database& executor, const QStringList& tenantNamespaces,
                                             const QStringList& aliases)
{
    // An empty list gives false, which reads as "no barrier". The callers therefore refuse an
    // empty namespace list themselves before they rely on this answer.
    if (tenantNamespaces.isEmpty() || aliases.isEmpty())
        return false;
    const QSet<QString> wanted(aliases.begin(), aliases.end());
    for (const SqlRow& row : executor.query(QStringLiteral("SELECT patient_id FROM patient_erasure_barriers "
                                                           "WHERE tenant_namespace IN (%1)")
                                                .arg(PatientErasureBarriers::placeholders(tenantNamespaces.size())),
                                            decisionTextArgs(tenantNamespaces))) {
        const SqlValue& id = row.at(0);
        if (id.isNull() || id.type() != SqlValue::Type::Text)
            continue;
        const QString text = TextUtils::trim(id.toText());
        if (text.isEmpty())
            continue;
        // Both sides are expanded to aliases, so a barrier stored in one spelling of the number
        // still matches a path that carries another. That is why the comparison is done here and
        // not in the SQL.
        for (const QString& alias : PatientNumber::identifierAliases(text))
            if (wanted.contains(alias))
                return true;
    }
    return false;
}

// Normalisation is not tested here; publishMediaIfLive and accountMediaRecoveryForPublication
// compare the path with normalisedMediaPath just before they call this.
bool MediaPublicationDecisions::isPublishablePath(const QString& relativePath)
{
    return !relativePath.isEmpty() && StoragePathManager::isPathSafe(relativePath)
           && !StoragePathManager::isProtectedApplicationPath(relativePath)
           && !StoragePathManager::isTextPayloadSentinel(relativePath);
}

bool MediaPublicationDecisions::commitPublication(Database& db, const MediaStoreContext& context,
                                                  const std::function<bool(Database& tx)>& decide,
                                                  const MediaRestorePublication& publication)
{
    bool ran = false;
    bool published = false;
    try {
        published = db.transaction([&](Database& tx) {
            if (!decide(tx))
                return false;
            // Set before the call, so a publication that throws halfway through is still undone.
            // When decide refuses or throws, ran stays false and undo is not called for work that
            // never started.
            ran = true;
            publication();
            context.fault(QStringLiteral("publication_before_commit"));
            return true;
        });
    } catch (...) {
        published = false;
    }
    if (published) {
        // The commit already stands at this point, so a failing settle is swallowed and the answer
        // stays true.
        if (publication.settle) {
            try {
                publication.settle();
            } catch (...) {
            }
        }
        return true;
    }
    if (ran && publication.undo) {
        try {
            publication.undo();
        } catch (...) {
        }
    }
    return false;
}

MediaPublicationDecision MediaPublicationDecisions::mediaPublicationDecision(const QString& relativePath) const
{
    try {
        const auto snapshot = _context.capture ? _context.capture() : std::nullopt;
        if (!snapshot || !snapshot->database || relativePath.isEmpty()
            || StoragePathManager::isTextPayloadSentinel(relativePath))
            return MediaPublicationDecision::unavailable;
        // Provider signatures are settled before the patient lookup: they are judged by the
        // recoverableProviderSignature callback under the clinic's keys, and the erasure barriers
        // are not consulted for them.
        if (ProviderSignaturePath::isManagedCandidate(relativePath)) {
            const QStringList keys = _context.acceptedMediaStorageKeys();
            const QString code = TextUtils::trim(_context.clinicCode ? _context.clinicCode().value_or(QString()) : QString());
            if (code.isEmpty() || !_context.current(*snapshot) || !_context.recoverableProviderSignature)
                return MediaPublicationDecision::unavailable;
            // The clinic code is added as one more key unless it is already listed: keys A with
            // code B become A, B, while keys A, B stay as they are.
            QStringList withCode = keys;
            if (!withCode.contains(code))
                withCode.append(code);
            const bool ok = _context.recoverableProviderSignature(*snapshot->database, withCode,
                                                                  snapshot->acceptedTenantNamespaces, relativePath);
            return ok && _context.current(*snapshot) ? MediaPublicationDecision::allow
                                                     : MediaPublicationDecision::unavailable;
        }
        const auto patient = pathPatient(relativePath);
        if (!patient || snapshot->acceptedTenantNamespaces.isEmpty())
            return MediaPublicationDecision::unavailable;
        const bool erased = barrierNames(*snapshot->database, snapshot->acceptedTenantNamespaces,
                                         PatientNumber::identifierAliases(*patient));
        // Tested after the barrier read and before either answer, so even "erased" is withheld
        // when the snapshot has gone stale during the query.
        if (!_context.current(*snapshot))
            return MediaPublicationDecision::unavailable;
        return erased ? MediaPublicationDecision::erased : MediaPublicationDecision::allow;
    } catch (...) {
        return MediaPublicationDecision::unavailable;
    }
}

bool MediaPublicationDecisions::publishMediaIfLive(const QString& relativePath, const MediaRestorePublication& publish,
                                                   const std::function<bool(Database& tx)>& writeGuard) const
{
    const auto snapshot = _context.capture ? _context.capture() : std::nullopt;
    if (!snapshot || !snapshot->database)
        return false;
    if (normalisedMediaPath(relativePath) != relativePath || !isPublishablePath(relativePath))
        return false;
    const auto patient = pathPatient(relativePath);
    if (!patient)
        return false;
    const QStringList aliases = PatientNumber::identifierAliases(*patient);
    // Without aliases or namespaces barrierNames would find nothing and the patient would pass as
    // live, so both cases are refused up front.
    if (aliases.isEmpty() || aliases.first().isEmpty() || snapshot->acceptedTenantNamespaces.isEmpty())
        return false;
    const MediaStoreContext& context = _context;
    // The checks throw instead of returning false, but commitPublication turns both into the same
    // refusal, and since the publication has not run yet no undo follows. The snapshot is tested
    // again after each query or callback because any of them may take time. An absent writeGuard
    // counts as consent.
    return commitPublication(*snapshot->database, context, [&](Database& tx) {
        if (!context.current(*snapshot))
            throw MediaRecoveryEnqueueDenied();
        if (barrierNames(tx, snapshot->acceptedTenantNamespaces, aliases))
            throw MediaRecoveryEnqueueDenied();
        if (!context.current(*snapshot))
            throw MediaRecoveryEnqueueDenied();
        if (writeGuard && !writeGuard(tx))
            throw MediaRecoveryEnqueueDenied();
        if (!context.current(*snapshot))
            throw MediaRecoveryEnqueueDenied();
        return true;
    }, publish);
}

bool MediaPublicationDecisions::publishAcceptedMediaRecovery(const SyncMediaRecoveryEntry& entry,
                                                             const MediaRestorePublication& publish,
                                                             const std::function<void(Database& tx)>& alsoInTransaction) const
{
    // The result has one slot per input row even on the early returns, so front() is valid for
    // this single row.
    const std::vector<bool> published = publishAcceptedMediaRecoveries({AcceptedRecovery{entry, publish, alsoInTransaction}});
    return published.front();
}

std::vector<bool> MediaPublicationDecisions::publishAcceptedMediaRecoveries(
    const std::vector<AcceptedRecovery>& rows,
    const std::function<void(const std::vector<std::size_t>& accepted)>& placeAccepted) const
{
    std::vector<bool> published(rows.size(), false);
    const auto snapshot = _context.capture ? _context.capture() : std::nullopt;
    if (!snapshot || !snapshot->database || rows.empty())
        return published;
    // Each row's patient under the accepted storage keys (exactly one) and its aliases.
    const QStringList storageKeys = _context.acceptedMediaStorageKeys();
    // A row left without a value here has failed its checks before the transaction and is skipped
    // there; its slot in the result stays false.
    std::vector<std::optional<QSet<QString>>> rowAliases(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto hash = rows[i].entry.expectedContentHash();
        if (!hash || !SyncMediaRecoveryEntry::isCanonicalHash(*hash))
            continue;
        QSet<QString> patients;
        for (const QString& key : storageKeys)
            if (auto id = StoragePathManager::patientIdFromOwnedMediaPathForStorageKey(rows[i].entry.path, key))
                patients.insert(*id);
        // The set merges equal ids, so two accepted keys that give the same patient count as one.
        // No patient, or two different ones, leaves the row out.
        if (patients.size() != 1)
            continue;
        const QStringList list = PatientNumber::identifierAliases(*patients.begin());
        rowAliases[i] = QSet<QString>(list.begin(), list.end());
    }
    const auto schemas = _context.mediaSchemas ? _context.mediaSchemas() : QList<ClinicalResourceSchemaMediaFields>();
    const MediaStoreContext& context = _context;

    // The row's checks, its publication record and the caller's write; false changes nothing.
    const auto accept = [&](Database& tx, std::size_t i) {
        const SyncMediaRecoveryEntry& entry = rows[i].entry;
        const QString hash = *entry.expectedContentHash();
        const QSet<QString>& aliases = *rowAliases[i];
        if (!context.current(*snapshot))
            return false;
        // The queue row must still be the pending one that was read, with the same generation. A
        // row whose stored hash is NULL matches only if the entry had no stored hash either: then
        // ?5 is 1, otherwise it is 0 and the hashes must be equal.
        const SqlValue stored = tx.queryValue(
            QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE event_id = ?1 AND path = ?2 "
                           "AND status = 'pending' AND request_generation = ?3 AND ("
                           "expected_content_hash = ?4 OR (expected_content_hash IS NULL AND ?5 = 1))"),
            {entry.eventId, entry.path, entry.requestGeneration, hash, entry.storedContentHash ? 0 : 1});
        if (stored.toInteger() < 1)
            return false;
        const QList<MediaOwnerRow> owners = MediaRestoreAuthorities::acceptedMediaOwners(tx, entry.path, schemas);
        if (owners.isEmpty())
            return false;
        bool carriesEvent = false;
        for (const MediaOwnerRow& owner : owners) {
            if (owner.eventId == entry.eventId)
                carriesEvent = true;
            // An owner without a hash does not object, one with a different hash refuses the row,
            // and a tombstone that carries this very hash refuses it as well. Another live owner
            // with the same hash does not outweigh that tombstone.
            if (owner.contentHash && *owner.contentHash != hash)
                return false;
            if (owner.contentHash == hash && owner.isTombstone.value_or(0) != 0)
                return false;
        }
        if (!carriesEvent)
            return false;
        // Each owner must name a patient who shares at least one alias with the path's patient, so
        // one foreign or unnamed owner is enough to refuse the row.
        for (const MediaOwnerRow& owner : owners) {
            if (!owner.patientId)
                return false;
            bool sameAlias = false;
            for (const QString& a : PatientNumber::identifierAliases(*owner.patientId))
                sameAlias = sameAlias || aliases.contains(a);
            if (!sameAlias)
                return false;
            // The return value is not used, so a refusal here has to arrive as an exception, which
            // the handler around the savepoint turns into a refused row.
            PatientErasureBarriers::requireLivePatient(tx, snapshot->acceptedTenantNamespaces, *owner.patientId);
        }
        if (!context.current(*snapshot))
            return false;
        // Written inside the row's savepoint, so the publication record is dropped together with
        // the row if the caller's write after it fails.
        if (rows[i].publish.sealedHash)
            LocalMediaPublication::record(tx, hash, entry.path, rows[i].publish.sealedHash);
        if (rows[i].alsoInTransaction)
            rows[i].alsoInTransaction(tx);
        return true;
    };

    std::vector<std::size_t> accepted;
    bool ran = false;
    bool committed = false;
    try {
        committed = snapshot->database->transaction([&](Database& tx) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (!rowAliases[i])
                    continue;
                bool ok = false;
                try {
                    // A refused or failing row leaves the others as they are.
                    ok = tx.savepoint([&](Database& sp) { return accept(sp, i); });
                } catch (...) {
                    ok = false;
                }
                if (ok)
                    accepted.push_back(i);
            }
            if (accepted.empty())
                return false;
            // Set before any file is placed. If rows 0, 2 and 3 are accepted and placing row 2
            // throws, undo runs for all three, so an undo must cope with a publish that never ran.
            ran = true;
            if (placeAccepted) {
                placeAccepted(accepted);
            } else {
                for (const std::size_t i : accepted)
                    rows[i].publish();
            }
            context.fault(QStringLiteral("publication_before_commit"));
            return true;
        });
    } catch (...) {
        committed = false;
    }
    if (committed) {
        // Settle runs for each accepted row even when placeAccepted put the files in place, and
        // the same holds for undo below; placeAccepted stands in for the publish call alone.
        for (const std::size_t i : accepted) {
            published[i] = true;
            if (rows[i].publish.settle) {
                try {
                    rows[i].publish.settle();
                } catch (...) {
                }
            }
        }
        return published;
    }
    if (ran) {
        for (const std::size_t i : accepted) {
            if (rows[i].publish.undo) {
                try {
                    rows[i].publish.undo();
                } catch (...) {
                }
            }
        }
    }
    return published;
}

bool MediaPublicationDecisions::accountMediaRecoveryForPublication(const QString& relativePath,
                                                                   const QString& contentHash) const
{
    const auto snapshot = _context.capture ? _context.capture() : std::nullopt;
    if (!snapshot || !snapshot->database)
        return false;
    if (normalisedMediaPath(relativePath) != relativePath || !isPublishablePath(relativePath)
        || !SyncMediaRecoveryEntry::isCanonicalHash(contentHash))
        return false;
    const auto patient = pathPatient(relativePath);
    if (!patient || !_context.current(*snapshot))
        return false;
    const QStringList aliases = PatientNumber::identifierAliases(*patient);
    if (aliases.isEmpty() || aliases.first().isEmpty() || snapshot->acceptedTenantNamespaces.isEmpty())
        return false;
    // The full decision is asked for as an early way out, before anything is written. It captures
    // a snapshot of its own, so this method's snapshot is tested on both sides of the call.
    if (!_context.current(*snapshot) || mediaPublicationDecision(relativePath) != MediaPublicationDecision::allow
        || !_context.current(*snapshot))
        return false;
    QThread::yieldCurrentThread();
    if (!_context.current(*snapshot))
        return false;
    const QString now = _context.nowIso();
    // The fixed prefix is 13 characters long, which is the length the DELETE below compares. The
    // random part keeps the id distinct when the same content is queued again.
    const QString eventId = QStringLiteral("local-backup:") + contentHash + u':' + SecureRandom::uuidV4().toLower();
    try {
        snapshot->database->transaction([&](Database& tx) {
            if (!_context.current(*snapshot))
                throw MediaRecoveryEnqueueDenied();
            // Asked again inside the transaction, because a barrier may have been added since the
            // decision above. The lambda returns nothing, so throwing is its way to refuse.
            if (barrierNames(tx, snapshot->acceptedTenantNamespaces, aliases))
                throw MediaRecoveryEnqueueDenied();
            if (!_context.current(*snapshot))
                throw MediaRecoveryEnqueueDenied();
            // Removes earlier local-backup rows of this path so the insert leaves exactly one.
            // Rows with other event ids for the same path are kept.
            tx.execute(QStringLiteral("DELETE FROM sync_media_recovery_queue WHERE path = ?1 "
                                      "AND substr(event_id, 1, 13) = 'local-backup:'"),
                       {relativePath});
            // The expected hash is stored as NULL and the content hash is carried in the event id.
            // Using now as the next attempt time makes the row due at once.
            tx.execute(QStringLiteral("INSERT INTO sync_media_recovery_queue (event_id, path, expected_content_hash, "
                                      "request_generation, status, attempt_count, next_attempt_at, last_attempt_at, "
                                      "last_error_code, created_at, updated_at) "
                                      "VALUES (?1, ?2, NULL, 0, 'pending', 0, ?3, NULL, NULL, ?3, ?3)"),
                       {eventId, relativePath, now});
            // Throwing here, after both writes, abandons the delete together with the insert, so
            // the path does not lose its earlier row without gaining a new one.
            if (!_context.current(*snapshot))
                throw MediaRecoveryEnqueueDenied();
        });
    } catch (...) {
        return false;
    }
    // The row is already committed, so a sweep that fails to restart does not change the answer.
    if (_context.restartSweep) {
        try {
            _context.restartSweep();
        } catch (...) {
        }
    }
    return true;
}

bool MediaPublicationDecisions::matchesLocalMediaPublication(const QString& relativePath, const QString& contentHash,
                                                             const QString& sealedHash) const
{
    const auto snapshot = _context.capture ? _context.capture() : std::nullopt;
    if (!snapshot || !snapshot->database)
        return false;
    try {
        const bool found = LocalMediaPublication::matches(*snapshot->database, relativePath, contentHash, sealedHash);
        // A match read from a database that is no longer current counts as no match, which is why
        // the snapshot is tested after the lookup.
        return found && _context.current(*snapshot);
    } catch (...) {
        return false;
    }
}
