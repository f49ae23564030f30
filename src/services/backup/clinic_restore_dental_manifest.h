#pragma once

#include "services/dental/offline_dental_authority_bundle_store.h"
#include "storage/sql_value.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

class Database;
class SqlRow;

// The dental module manifest chain a restore carries across: the live manifest (setting
// "dental_module_manifest_v2") with its receipt ledger rows is read before the swap and merged
// into the restored database after it, so that the chain only moves forward. Two chains must
// agree on every revision they share; the longer one wins, and chains of equal length must hold
// the same manifest. The ledger of the merged tenant is rewritten, its reader floor set to the
// head, and ledgers of a namespace this device does not accept are dropped.
//
// The offline dental authority bundle (setting "dental_offline_authority_bundle_v1") is carried
// the same way: the live bundle always stands (a restored one of its tenant and certificate must
// pin the same root), and a restored one stays only when the live device has none and its
// namespace is accepted. A stored bundle that does not load fails the restore.
//
// Failures are FormatError "device_setting_invalid", "dental_manifest_ledger_invalid",
// "dental_manifest_chain_gap", "dental_manifest_noncanonical", "dental_manifest_head_mismatch",
// "dental_manifest_tenant", "dental_manifest_equivocation", "dental_reader_evidence_invalid",
// "offline_dental_authority_bundle_invalid", "offline_dental_authority_bundle_tenant",
// "offline_dental_authority_bundle_conflict", and the manifest codec's own.
class ClinicRestoreDentalManifest {
public:
    static const QString kManifestSetting;
    static const QString kBundleSetting;
    static const QStringList kEvidenceColumns;  // the eight reader evidence columns, in table order

    struct LedgerRow {
        QString tenantNamespace;
        std::int64_t revision = 1;
        QString manifestHash;
        QString previousManifestHash;
        QString manifestId;
        QString signerDeviceId;
        QString authorityMode;
        QString authorityCertificateId;
        QString acceptedAt;
        SqlValue sourceEventId;
        QList<SqlValue> evidence;  // kEvidenceColumns, as read

        static LedgerRow fromRow(const SqlRow& row);
        // Accepted-at and source event id take no part.
        bool sameRevision(const LedgerRow& other) const;
    };

    struct State {
        QString tenantNamespace;
        QString manifestText;
        QList<LedgerRow> rows;  // revisions 1..n

        // rows: every ledger row read (of any tenant); those of the manifest's tenant form the chain.
        static State fromRows(const QString& manifestText, const QList<LedgerRow>& rows);
        // This (live) state merged with the restored one.
        State monotonicMerge(const State& restored) const;
    };

    static std::optional<State> snapshot(Database& db);
    // One transaction (a savepoint inside the caller's).
    static void merge(Database& db, const QStringList& acceptedNamespaces, const std::optional<State>& live);

    struct Bundle {
        QString text;  // as stored
        OfflineDentalAuthorityTrustAnchor anchor;
    };
    // None when the setting is absent or empty.
    static std::optional<Bundle> snapshotOfflineBundle(Database& db);
    // Statement by statement (inside the caller's transaction).
    static void mergeOfflineBundle(Database& db, const QStringList& acceptedNamespaces, const std::optional<Bundle>& live);

    // The text value of a device setting; none without the table or the row.
    static std::optional<QString> readDeviceSetting(Database& db, const QString& key);
};
