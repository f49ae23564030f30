#pragma once

#include <QMap>
#include <QSet>
#include <QString>
#include <cstdint>

class Database;

// What the full outbox seed did: per entity type wire name, the outbox rows set back to
// "pending"; per reason (only "exactEnvelopeUnavailable", always present) the records that
// could not be seeded.
struct SyncFullSeedReport {
    QMap<QString, std::int64_t> enqueued;
    QMap<QString, std::int64_t> unavailable{{QStringLiteral("exactEnvelopeUnavailable"), 0}};

    bool isComplete() const
    {
        for (auto it = unavailable.cbegin(); it != unavailable.cend(); ++it)
            if (it.value() != 0)
                return false;
        return true;
    }
};

// Puts the current state of every synced record back into the Drive outbox, only in the exact
// form in which it was committed: the outbox row of the record's latest event is set back to
// "pending" when, and only when, it is byte for byte the envelope that the record's current
// data and sync state imply. Never writes a new event or version. Records whose current
// version the Drive watermark holds are skipped; the others without an exact envelope are
// counted unavailable.
//
// Streams: the states are walked in keyset chunks and each record's current data is read for
// that state alone, so memory stays bounded whatever the size of the clinic. The whole seed
// is one transaction.
class SyncFullOutboxSeed {
public:
    SyncFullOutboxSeed() = delete;

    static constexpr int kChunkRows = 256;

    static SyncFullSeedReport run(Database& db, const QSet<QString>& acceptedTenantNamespaces);
};
