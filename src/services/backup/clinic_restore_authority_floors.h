#pragma once

#include "services/sync/sync_admission_authority_floor.h"

#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>

class Database;
class SqlValue;

// The admission authority floors a restore carries across the swap: the live device's rows of
// sync_admission_authority_floor are read before the live files are set aside and merged into
// the restored database afterwards, so that no floor ever moves back to an older roster.
//
// A row is read strictly (every column in range, the three times ordered and at most five
// minutes apart); a row written before key_epoch_floor and authorization_revision existed (both
// 0, everything else valid) reads as if both were 1. Floor A dominates floor B when each of
// server revision, issued at, server time, valid until, key epoch floor, authorization revision
// and observed at is at least B's; digest and the terminal-stale flag take no part.
//
// Failures are FormatError with "authority_floor_<column>", "authority_floor_timestamp",
// "authority_floor_equivocation" or "authority_floor_incomparable".
class ClinicRestoreAuthorityFloors {
public:
    using Row = QHash<QString, SqlValue>;

    struct Floor {
        SyncAdmissionAuthorityFloor value;
        std::int64_t observedAtUtcMs = 0;

        bool dominates(const Floor& other) const;
    };

    static Floor fromRow(const Row& row);
    static Floor fromCurrentOrImmediatelyPriorRow(const Row& row);
    static bool isImmediatelyPriorMigratedRow(const Row& row);
    static Floor normalizeImmediatelyPrior(const Row& row);

    // Every row of the live table in table order; empty when the table is absent.
    static QList<Floor> snapshot(Database& db);
    // One transaction on the restored database (the caller's, when it runs inside one): each live
    // floor is inserted, kept or written over the restored one so that the result dominates both.
    // With no live floors the restored table is left exactly as stored.
    static void merge(Database& db, const QList<Floor>& live);
};
