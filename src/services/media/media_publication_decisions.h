#pragma once

#include "services/media/media_publication_decision.h"
#include "services/media/media_restore_publication.h"
#include "services/media/media_store_context.h"
#include "services/media/sync_media_recovery_entry.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

class Database;

// The decisions and guarded publish steps every media path of the clinic goes through: may this
// path be published, backed up or restored now (`mediaPublicationDecision`), run a publish
// action only inside a transaction that has just proved the path's patient is not erased
// (`publishMediaIfLive`), publish a file restored for one recovery row only while the row and
// every owner of the path still agree on its content (`publishAcceptedMediaRecovery`), queue a
// newly published file for the Drive backup as the one "local-backup:" row of its path
// (`accountMediaRecoveryForPublication`), and whether two hashes are this device's recorded
// publication of a path (`matchesLocalMediaPublication`).
//
// Every operation captures the database and sync lifecycle first and tests them again after
// every step and inside its transaction, so a rebind or restore in between is a refusal. A
// publish step answers true only once its transaction has committed: a callback that moved a
// file and whose transaction then fails has its `undo` run and the answer is false.
// Synchronous; callers are service threads that hold the file's publication lock.
class MediaPublicationDecisions {
public:
    explicit MediaPublicationDecisions(MediaStoreContext context);

    // Never fails: whatever it cannot decide is unavailable.
    MediaPublicationDecision mediaPublicationDecision(const QString& relativePath) const;
    // Whether the publish action ran and its transaction committed.
    bool publishMediaIfLive(const QString& relativePath, const MediaRestorePublication& publish,
                            const std::function<bool(Database& tx)>& writeGuard = {}) const;
    // `alsoInTransaction` runs in the publishing transaction after its checks (the drain
    // completes the row there); a failure of it refuses the publication.
    bool publishAcceptedMediaRecovery(const SyncMediaRecoveryEntry& entry, const MediaRestorePublication& publish,
                                      const std::function<void(Database& tx)>& alsoInTransaction = {}) const;
    // One row of several published together.
    struct AcceptedRecovery {
        SyncMediaRecoveryEntry entry;
        MediaRestorePublication publish;
        std::function<void(Database& tx)> alsoInTransaction;
    };
    // publishAcceptedMediaRecovery for several rows in one transaction: each row's checks, its
    // publication record and its `alsoInTransaction` run in a savepoint of their own (a refused
    // or failing row changes nothing and leaves the others); then the accepted rows' files are
    // put in place, by `placeAccepted` with their indices when given (it replaces their
    // callbacks) or by each row's callback, and the transaction commits once. Per row, whether
    // it was published: when the transaction does not commit, every row is false and each
    // accepted row's undo has run; after the commit each published row's settle has run.
    std::vector<bool> publishAcceptedMediaRecoveries(
        const std::vector<AcceptedRecovery>& rows,
        const std::function<void(const std::vector<std::size_t>& accepted)>& placeAccepted = {}) const;
    bool accountMediaRecoveryForPublication(const QString& relativePath, const QString& contentHash) const;
    bool matchesLocalMediaPublication(const QString& relativePath, const QString& contentHash,
                                      const QString& sealedHash) const;

    const MediaStoreContext& context() const { return _context; }

    // The patient a media path belongs to: the managed path's patient under its own storage-key
    // folder, else the patient of a legacy profile photo path.
    static std::optional<QString> pathPatient(const QString& relativePath);
    // True when a barrier of the namespaces names one of the aliases (the barrier's id trimmed,
    // upper-cased and with "P" in front, and its bare digits).
    static bool barrierNames(Database& executor, const QStringList& tenantNamespaces, const QStringList& aliases);
    // A path a publication may be made at: normalised already, safe, no database file, not the
    // text-payload sentinel.
    static bool isPublishablePath(const QString& relativePath);
    // Runs `decide` and then the publication in one transaction on `db`; true only after COMMIT.
    // `decide` answering false (or failing) refuses without running the publication; a failure
    // after the publication ran rolls back, runs its undo and answers false.
    static bool commitPublication(Database& db, const MediaStoreContext& context,
                                  const std::function<bool(Database& tx)>& decide,
                                  const MediaRestorePublication& publication);

private:
    MediaStoreContext _context;
};
