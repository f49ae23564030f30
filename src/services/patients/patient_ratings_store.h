#pragma once

#include "services/local_record_context.h"
#include "services/sync/sync_stored_row.h"

#include <QList>
#include <QString>
#include <optional>

class Database;
class PatientMutationSink;

// The star_ratings rows: one live rating per patient under its canonical number, legacy alias
// rows folded into it, per-identity tombstones "tombstone_rating_<key>", the shared
// "ratings_cleared_at" stamp, and one sync mutation per entity for every local change.
class PatientRatingsStore {
public:
    explicit PatientRatingsStore(LocalRecordContext context);

    struct InsertOptions {
        std::optional<LocalWriteBinding> binding;
        bool fromSync = false;
        std::optional<QString> ratedAt;
        std::optional<QString> updatedAt;
        Database* transaction = nullptr;
    };
    void insertRating(const QString& patientId, const QString& patientName, const QString& patientPhone, int rating,
                      const InsertOptions& options);
    void insertRating(const QString& patientId, const QString& patientName, const QString& patientPhone, int rating)
    {
        insertRating(patientId, patientName, patientPhone, rating, InsertOptions());
    }
    void deleteRating(const QString& patientId, const std::optional<QString>& deletedAt = std::nullopt,
                      bool fromSync = false);
    void deleteAllRatings(const std::optional<QString>& clearedAt = std::nullopt, bool fromSync = false);
    // The five-star follow-up's removals: only ratings of 5 are soft-deleted, of the patient
    // (under any of its identifiers) or, without a patient, of every patient. A key whose rows
    // were all five-star syncs as a rating delete; a key that keeps a lower rating syncs as an
    // upsert of that rating, so a 1-3-star rating stays on every device. No clinic-wide
    // "ratings_cleared_at" is stored (peers would drop every rating with it). Returns the
    // number of rows removed; nothing while the database is closed.
    int deleteFiveStarRatings(const std::optional<QString>& patientId);
    std::optional<QString> getRatingsClearedAt();
    bool hasRating(const QString& patientId);

    // The patient commit's rating step: the survivor rewritten under the canonical number with
    // the patient's name and phone, the other canonical rows soft-deleted at stamp.
    static SyncStoredRow writeRating(Database& tx, const QString& canonical, const QString& name, const QString& phone,
                                     qint64 survivorId, const QList<qint64>& canonicalIds, const QString& stamp);
    // Soft-deletes a legacy key's rows (all but keepId) and stores its tombstone.
    static void retireKey(Database& tx, const QString& key, const QList<qint64>& ids, const QString& stamp,
                          bool alsoUpdatedAt = false);

private:
    SyncStoredRow writeCanonical(Database& tx, PatientMutationSink* sink, const QString& canonical,
                                 const QStringList& aliases, const SyncStoredRow& row, const QString& stamp);
    QString nowUtc() const;
    QString nowLocal() const;

    LocalRecordContext _ctx;
};
