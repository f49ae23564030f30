#pragma once

#include "services/sync_bootstrap/sync_bootstrap_record.h"
#include "storage/sql_row.h"

#include <QMap>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

class Database;
class SyncStoredRow;

// Reads every synced kind of local data of a clinic database (patients, clinical resources,
// bills, appointments, documents, star ratings, message logs, patient-erasure barriers and
// synced settings, with the tombstones older versions kept in settings) as one deterministic
// stream of bootstrap records, one per entity. Legacy rows that sync treats as one entity are
// reduced to one winner by a total order, with a group activation naming the rows.
//
// The executor is the database handle (each read its own statement; writes may land between
// pages) or an open transaction (the whole read is consistent); the loader never opens a
// transaction itself. Patients and clinical resources are read in pages of 250 rows.
class SqliteSyncBootstrapRecordLoader {
public:
    using Emit = std::function<void(const SyncBootstrapRecord& record)>;
    using ResourcePageReader = std::function<QList<SqlRow>(Database& executor, const QString& tenantNamespace,
                                                           const std::optional<QString>& afterId, int limit)>;
    // The head of the verified dental module manifest ledger: its stored value and the
    // ISO-8601 rendering of its issue time, or none.
    struct VerifiedManifest {
        QString storedValue;
        QString issuedAt;
    };
    using ManifestLedger = std::function<std::optional<VerifiedManifest>(Database& executor)>;

    static constexpr int pageSize = 250;

    // ArgumentError "tenantNamespace" or "acceptedTenantNamespaces" ("A canonical value is
    // required.") for a namespace that is empty or not its own trim.
    SqliteSyncBootstrapRecordLoader(const QStringList& acceptedTenantNamespaces, const QString& tenantNamespace,
                                    ManifestLedger dentalModuleManifestLedger = {});

    // Emits every record in stream order; a failure of emit stops the read and propagates.
    void load(Database& executor, const Emit& emit) const;

    // The highest (physical microseconds, logical) that the version of any record of load()
    // can have, read from the timestamp columns alone (no payload is built): the first usable
    // timestamp of every source row and tombstone, logical 1 for a delete. It may lie above the
    // records' own highest (rows that load() keeps out of the stream count too), never below.
    // A row whose timestamp does not read is left out: load() fails on it wherever it would
    // derive a version from it. With a manifest ledger the stored head manifest counts at its
    // issue time (its authority is not asked). Unknown (known false) when this reader cannot
    // stand in for the stream: a replaced resource reader, or a time after futureBoundMicros,
    // which only the stream can judge.
    struct ClockCeiling {
        bool known = false;
        std::optional<std::pair<std::int64_t, std::int64_t>> clock;  // none: no record at all
    };
    ClockCeiling clockCeiling(Database& executor, std::int64_t futureBoundMicros) const;

    // Told, at the end of each read of the patients, how many patient identities were kept out
    // of the stream because a live row of theirs holds a phone the phone identity cannot read
    // (the patient upsert encoding refuses it with "patient_phone_invalid"). Those rows stay
    // on this device unchanged; the patient syncs once a saved edit gives it a readable number.
    // By default a warning line carrying the code and the count (never patient data).
    using UnreadablePatientsReport = std::function<void(int patients)>;
    void setUnreadablePatientsReport(UnreadablePatientsReport report) { _unreadablePatientsReport = std::move(report); }

    // Tests replace the page reader of clinical resources.
    void setClinicalResourcePageReader(ResourcePageReader reader)
    {
        _clinicalResourcePageReader = std::move(reader);
        _resourceReaderReplaced = true;
    }
    static QList<SqlRow> readClinicalResourcePage(Database& executor, const QString& tenantNamespace,
                                                   const std::optional<QString>& afterId, int limit);

    // Trimmed, upper-cased, a run of ASCII digits prefixed with "P"; StateError
    // "sync_bootstrap_identity_corrupt:alias identity" when empty.
    static QString canonicalAliasIdentity(const QString& value);

private:
    struct Evidence;
    using Groups = QMap<QString, QList<Evidence>>;

    void loadPatients(Database& executor, const Emit& emit) const;
    void loadClinicalResources(Database& executor, const Emit& emit) const;
    QList<SyncBootstrapRecord> loadOthers(Database& executor) const;
    QList<Evidence> readTombstones(Database& executor, SyncEntityType type, const QString& prefix) const;
    static std::optional<SyncBootstrapRecord> collapse(SyncEntityType type, const QString& key, QList<Evidence> group);

    QStringList _acceptedTenantNamespaces;  // ascending
    QString _tenantNamespace;
    ManifestLedger _dentalModuleManifestLedger;
    ResourcePageReader _clinicalResourcePageReader;
    UnreadablePatientsReport _unreadablePatientsReport;
    bool _resourceReaderReplaced = false;
};
