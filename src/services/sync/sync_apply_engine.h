#pragma once

#include "services/clinical_resources/clinical_resource_erasure_media_policy.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/sync/sync_apply_domain_writer.h"
#include "services/sync/sync_apply_ledger.h"
#include "services/sync/sync_apply_policy.h"
#include "services/sync/sync_apply_result.h"
#include "services/sync/sync_domain_records.h"
#include "services/sync/sync_patient_erasure_barrier.h"
#include "services/sync/sync_payload_validator.h"
#include "services/sync/sync_source_authority.h"
#include "services/sync/watched_folder_index_key_snapshot.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class Database;
class DentalModuleAuthorityResolver;
class DentalModuleManifestReceiptLedger;
struct DentalModuleManifestAcceptance;

// What the database service hands the apply engine: the media storage keys, the patient
// identity observer, the watched-folder scope tags, the Drive binding and locator of media
// copies, the admission roster, and the predicates of the payload validator. Every member may
// be left empty but the record families' rules; the engine then acts as documented for each.
struct SyncApplyEnvironment {
    std::function<std::optional<QString>()> currentMediaStorageKey;
    std::function<QSet<QString>()> acceptedMediaStorageKeys;
    std::function<void(const QString& canonicalPatientId)> inboundPatientIdentityObserver;
    // The watched-folder scope tags of a patient (aliases, index key).
    std::function<QStringList(Database& tx, const QStringList& aliases, const std::optional<QString>& key)>
        patientScopeTags;
    SyncPatientErasureBarrier::DriveIdentity driveIdentity;
    SyncPatientErasureBarrier::Locator mediaLocator;
    QList<ClinicalResourceSchemaMediaFields> mediaSchemas;
    // Admission and the bill authority on every transport; without it no source is admitted.
    // Its epoch bounds a procedure catalogue's write: one that keeps none never grants it.
    std::shared_ptr<const SyncSourceAuthority> sourceAuthority;
    SyncPayloadValidator::KeyPredicate isSharedSettingKey;
    SyncPayloadValidator::KeyPredicate isSafePath;
    QList<ClinicalResourceSupport> supports;
    SyncPayloadValidator::AdmissionChain admissionChain;
    std::shared_ptr<const Clock> clock;
    // The dental module authority: with it the engine keeps a manifest ledger on its database and
    // applies an incoming "dental_module_manifest_v2" the ledger accepts; without it every
    // incoming manifest is refused. The refresh runs after an applied manifest committed.
    std::shared_ptr<const DentalModuleAuthorityResolver> dentalModuleAuthorityResolver;
    std::function<void()> dentalRuntimeRefresh;
    // The record families' rules the domain writes follow; required, unlike the members above
    // (ArgumentError "domainRecords" when any call is missing).
    SyncDomainRecords domainRecords;
};

// Decides what happens to one inbound sync event, whatever brought it: validation, refusals,
// the apply ledger (duplicates and id collisions), the erasure and ratings-clear barriers, last
// writer wins, the domain write, the entity state and the ledger row, all in one transaction
// together with the caller's terminal write. The outcome is applied, stale, duplicate or
// quarantined with a code; the same set of events in any order, duplicated or delayed, leaves
// the same domain and state tables on every device.
class SyncApplyEngine {
public:
    using TerminalWrite = std::function<void(Database& tx, const SyncApplyResult& result)>;

    // ArgumentError "localDeviceId" / "primaryTenantNamespace" / "acceptedTenantNamespace"
    // ("A canonical value is required."). Touches no table.
    SyncApplyEngine(std::shared_ptr<Database> db, const QString& localDeviceId, const QString& primaryTenantNamespace,
                    const QSet<QString>& acceptedTenantAliases, SyncApplyEnvironment environment);

    // Refusals are results. Raised after the rollback: SyncBootstrapIncomplete, StateErrors
    // "sync_applied_event_outcome_corrupt", "sync_entity_state_corrupt", the erasure barrier's
    // storage-key precondition, the terminal write's failure, database errors, and the failed
    // read that the watched-folder key snapshot holds (only for a barrier upsert that is written).
    SyncApplyResult apply(const SyncEventRecord& record, SyncApplyPolicy policy,
                          const TerminalWrite& terminalWrite = {},
                          const std::optional<WatchedFolderIndexKeySnapshot>& watchedFolderIndexKeySnapshot =
                              std::nullopt);

    const QString& primaryTenantNamespace() const { return _primary; }
    const QSet<QString>& acceptedTenantNamespaces() const { return _accepted; }

    static const QString kBootstrapMarkerKey;  // "sync_state_bootstrap_v1"
    // The quarantine code of a manifest the ledger refused ("dental_manifest_...").
    static QString dentalManifestErrorCode(int acceptanceCode);

private:
    SyncApplyResult applyInTransaction(Database& tx, const SyncValidatedEvent& event, SyncApplyPolicy policy,
                                       const TerminalWrite& terminalWrite, const QSet<QString>& acceptedKeys,
                                       const std::optional<QString>& currentKey,
                                       const std::optional<WatchedFolderIndexKeySnapshot>&
                                           watchedFolderIndexKeySnapshot,
                                       const DentalModuleManifestAcceptance* preparedManifest = nullptr,
                                       const DentalModuleManifestAcceptance* boundaryManifest = nullptr);
    // The steps of one event's apply, in the order they decide; each answers the result when it
    // decides the event, none to go on. `Apply` holds the event and what was read of its entity.
    struct Apply;
    struct FieldMerge;
    SyncApplyResult quarantine(const Apply& a, const QString& code);
    SyncApplyResult finishApplied(const Apply& a);
    std::optional<SyncApplyResult> decideByLedger(const Apply& a);
    std::optional<SyncApplyResult> acceptManifest(Apply& a, const DentalModuleManifestAcceptance& prepared,
                                                  const DentalModuleManifestAcceptance* boundaryManifest);
    std::optional<SyncApplyResult> refuseUnauthorisedBill(const Apply& a);
    std::optional<SyncApplyResult> prepareFieldMerge(Apply& a);
    std::optional<SyncApplyResult> holdBackForErasure(Apply& a);
    std::optional<SyncApplyResult> applyUnderRatingsClear(const Apply& a);
    std::optional<SyncApplyResult> settleOutranked(const Apply& a);
    SyncApplyResult settleOutrankedMerge(const Apply& a);
    std::optional<SyncApplyResult> writeNewer(const Apply& a, const QSet<QString>& acceptedKeys,
                                              const std::optional<QString>& currentKey,
                                              const std::optional<WatchedFolderIndexKeySnapshot>& snapshot,
                                              std::optional<SyncAuthorityEpoch>& catalogEpoch);
    void writeErasureBarrier(const Apply& a, const QSet<QString>& acceptedKeys, const std::optional<QString>& currentKey,
                             const std::optional<WatchedFolderIndexKeySnapshot>& snapshot);
    void requireBootstrapMarker(Database& tx) const;
    // The procedure catalogue may be changed only by the device that signed the verified head
    // manifest, with dental mode and "dental.core" enabled in it, while the admission authority
    // stays where it was (the epoch returned; checked again after the writes). Otherwise
    // SyncApplyRefusal "dental_procedure_catalog_authority_denied".
    SyncAuthorityEpoch requireDentalProcedureCatalogAuthority(Database& tx, const SyncEventRecord& record) const;
    bool isCurrentEpoch(const SyncAuthorityEpoch& epoch) const;
    SyncApplyResult finishStale(Database& tx, const SyncValidatedEvent& event, const TerminalWrite& terminalWrite,
                                bool privacyCleanupApplied = false);
    SyncApplyResult finishQuarantined(Database& tx, const QString& code, const std::optional<QString>& hash,
                                      const TerminalWrite& terminalWrite);
    static void resolveQuarantine(Database& tx, const QString& eventId);
    // An upsert that lost to an applied delete is written under that delete (its values, then the
    // delete's effect at the delete's time) when it is the newest upsert of the entity seen: the
    // row then holds what a device that took the upsert before the delete holds, so the domain
    // tables end alike whether the delete came first or last. The outcome stays stale.
    void writeBeatenUpsert(Database& tx, const SyncValidatedEvent& event, const SyncLogicalIdentity& identity,
                           const SyncStoredState& tombstone);
    QString nowIso() const;

    std::shared_ptr<Database> _db;
    QString _localDeviceId;
    QString _primary;
    QSet<QString> _accepted;
    SyncApplyEnvironment _env;
    std::shared_ptr<const Clock> _clock;
    std::unique_ptr<SyncPayloadValidator> _validator;
    std::unique_ptr<SyncApplyDomainWriter> _writer;
    std::unique_ptr<SyncPatientErasureBarrier> _erasure;
    std::shared_ptr<const DentalModuleManifestReceiptLedger> _manifestLedger;
};
