#pragma once

#include <QString>
#include <cstdint>

class Database;

// Hands out the per-clinic, per-device sequence numbers of locally committed events inside the
// commit's transaction (so a rolled-back commit gives its number back).
class SyncSequenceAllocator {
public:
    struct Allocation {
        std::int64_t logicalCounter = 0;
        std::int64_t sequence = 0;
    };
    virtual ~SyncSequenceAllocator() = default;
    virtual Allocation next(Database& tx, const QString& clinicId, const QString& deviceId) = 0;
};
