/*
 * Hands out the next sequence of a clinic and device together with the clinic's next logical
 * counter, and stores both advanced values. The work is split into read, which loads and checks
 * the two rows, step, which advances them in memory, and write, which puts them back. The counter
 * is shared by the devices of a clinic, while the sequence belongs to one device. No transaction
 * is opened here, so all statements must run inside the caller's for the pair to stay consistent.
 */
#include "services/sync/default_sync_sequence_allocator.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/sync/sync_replay_journal_exception.h"
#include "storage/database.h"

namespace {
// 2^53 - 1, the upper end of the range in which a double holds every integer exactly.
constexpr std::int64_t kMaxSafe = 9'007'199'254'740'991LL;
}

SyncSequenceAllocator::Allocation DefaultSyncSequenceAllocator::next(Database& tx, const QString& clinicId,
                                                                     const QString& deviceId)
{
    Rows rows = read(tx, clinicId, deviceId);
    const Allocation allocation = step(rows);
    write(tx, clinicId, deviceId, rows);
    return allocation;
}

DefaultSyncSequenceAllocator::Rows DefaultSyncSequenceAllocator::read(Database& tx, const QString& clinicId,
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

    // A missing row keeps its default, so the first allocation of a new clinic and device is
    // counter 1 with sequence 1, after which 2 and 1 are stored.
    Rows rows;
    if (!sequenceRows.isEmpty()) {
        const SqlValue& v = sequenceRows.first().at(0);
        if (v.type() != SqlValue::Type::Integer || v.integer() < 1 || v.integer() > kMaxSafe)
            throw SyncReplayJournalException(QStringLiteral("sync_sequence_invalid"));
        rows.nextSequence = v.integer();
    }
    // A stored 2^53 - 1 is valid but leaves no room to advance, so it counts as exhausted rather
    // than invalid. The last sequence handed out is therefore 2^53 - 2.
    if (rows.nextSequence > kMaxSafe - 1)
        throw SyncReplayJournalException(QStringLiteral("sync_sequence_exhausted"));
    if (!counterRows.isEmpty()) {
        const SqlValue& v = counterRows.first().at(0);
        if (v.type() != SqlValue::Type::Integer || v.integer() < 0 || v.integer() > kMaxSafe)
            throw SyncReplayJournalException(QStringLiteral("sync_logical_clock_invalid"));
        rows.counter = v.integer();
    }
    if (rows.counter > kMaxSafe - 1)
        throw SyncReplayJournalException(QStringLiteral("sync_logical_clock_exhausted"));
    return rows;
}

SyncSequenceAllocator::Allocation DefaultSyncSequenceAllocator::step(Rows& rows)
{
    // Checked again because a batch may call this many times after one read. Both checks come
    // before any change, so a throw leaves the rows as they were.
    if (rows.nextSequence > kMaxSafe - 1)
        throw SyncReplayJournalException(QStringLiteral("sync_sequence_exhausted"));
    if (rows.counter > kMaxSafe - 1)
        throw SyncReplayJournalException(QStringLiteral("sync_logical_clock_exhausted"));
    // The sequence is stored as the next one to use, the counter as the last one used. Rows of
    // sequence 5 and counter 9 give sequence 5 with counter 10, and become 6 and 10.
    const Allocation allocation{rows.counter + 1, rows.nextSequence};
    ++rows.nextSequence;
    ++rows.counter;
    return allocation;
}

void DefaultSyncSequenceAllocator::write(Database& tx, const QString& clinicId, const QString& deviceId,
                                         const Rows& rows)
{
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO sync_local_sequences (clinic_id, device_id, next_sequence) "
                              "VALUES (?1, ?2, ?3)"),
               {clinicId, deviceId, qint64(rows.nextSequence)});
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO sync_logical_clock (clinic_id, observed_logical_counter) "
                              "VALUES (?1, ?2)"),
               {clinicId, qint64(rows.counter)});
}
