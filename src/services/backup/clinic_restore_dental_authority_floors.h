#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

class Database;
class SqlRow;

// The dental module authority anti-rollback floors a restore carries across: the live rows of
// dental_module_authority_anti_rollback are read before the swap and merged into the restored
// database after it, so that no pinned authority root and no revocation state moves back.
//
// A floor's key is (tenant namespace, certificate id). Two floors of one key must pin the same
// root digest; the root (serial, revision) and the revocation state (revision, revoked set) of
// the result are each the dominating side's (the live one when both dominate); observed at is
// the larger, terminal expired set when either side is. Restored floors of a namespace this
// device does not accept are deleted; restored floors without a live counterpart stay.
//
// Failures are FormatError "dental_authority_floor_invalid", "dental_authority_floor_tenant",
// "dental_authority_floor_equivocation" or "dental_authority_floor_incomparable".
class ClinicRestoreDentalAuthorityFloors {
public:
    struct Floor {
        QString tenantNamespace;
        QString certificateId;
        QString rootDigest;
        std::int64_t rootSerial = 1;
        std::int64_t rootRevision = 1;
        std::int64_t revocationRevision = 0;
        QString revocationSnapshotHash;  // 64 hex, or "GENESIS" (revision 0, terminal expired)
        QStringList revokedDelegationIds;  // ascending, distinct
        std::int64_t observedAtUtcMs = 0;
        bool terminalExpired = false;

        bool sameKey(const Floor& o) const
        {
            return tenantNamespace == o.tenantNamespace && certificateId == o.certificateId;
        }
        // The live floor (this) merged with the restored one of the same key.
        Floor monotonicMerge(const Floor& restored) const;
    };

    static Floor fromRow(const SqlRow& row);
    // Every row in table order; empty when the table is absent.
    static QList<Floor> snapshot(Database& db);
    // One transaction (a savepoint inside the caller's).
    static void merge(Database& db, const QStringList& acceptedNamespaces, const QList<Floor>& live);
};
