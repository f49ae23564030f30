#include "services/sync/default_sync_sequence_allocator.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/sync/sync_replay_journal_exception.h"
#include "storage/database.h"

namespace {
constexpr std::int64_t kMaxSafe = 9'007'199'254'740'991LL;
}

SyncSequenceAllocator::Allocation DefaultSyncSequenceAllocator::next(Database& tx, const QString& clinicId,
                                                                     const QString& deviceId)
{
    if (!TextUtils::isCanonical(clinicId))
        throw FormatError(QStringLiteral("clinicId is not canonical."));
    if (!TextUtils::isCanonical(deviceId))
        throw FormatError(QStringLiteral("deviceId is not canonical."));
    // Plain statements: the caller's transaction (and savepoint) already holds them together.
    const QList<SqlRow> sequenceRows = tx.query(
        QStringLiteral("SELECT next_sequence FROM sync_local_sequences WHERE clinic_id = ?1 AND device_id = ?2"),
        {clinicId, deviceId});
    const QList<SqlRow> counterRows = tx.query(
        QStringLiteral("SELECT observed_logical_counter FROM sync_logical_clock WHERE clinic_id = ?1"), {clinicId});

    std::int64_t sequence = 1;
    if (!sequenceRows.isEmpty()) {
        const SqlValue& v = sequenceRows.first().at(0);
        if (v.type() != SqlValue::Type::Integer || v.integer() < 1 || v.integer() > kMaxSafe)
            throw SyncReplayJournalException(QStringLiteral("sync_sequence_invalid"));
        sequence = v.integer();
    }
    if (sequence > kMaxSafe - 1)
        throw SyncReplayJournalException(QStringLiteral("sync_sequence_exhausted"));
    std::int64_t counter = 0;
    if (!counterRows.isEmpty()) {
        const SqlValue& v = counterRows.first().at(0);
        if (v.type() != SqlValue::Type::Integer || v.integer() < 0 || v.integer() > kMaxSafe)
            throw SyncReplayJournalException(QStringLiteral("sync_logical_clock_invalid"));
        counter = v.integer();
    }
    if (counter > kMaxSafe - 1)
        throw SyncReplayJournalException(QStringLiteral("sync_logical_clock_exhausted"));

    tx.execute(QStringLiteral("INSERT OR REPLACE INTO sync_local_sequences (clinic_id, device_id, next_sequence) "
                                 "VALUES (?1, ?2, ?3)"),
                  {clinicId, deviceId, qint64(sequence + 1)});
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO sync_logical_clock (clinic_id, observed_logical_counter) "
                                 "VALUES (?1, ?2)"),
                  {clinicId, qint64(counter + 1)});
    return Allocation{counter + 1, sequence};
}
