#pragma once

#include "runtime/instant.h"
#include "services/clinical_resources/clinical_media_filing_intent.h"
#include "services/clinical_resources/clinical_media_filing_intent_export_page.h"
#include "services/clinical_resources/clinical_resource_storage_codec.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class Database;

// The clinical media filing intents of the clinic database (table
// clinical_media_filing_intents). Nothing in this build creates intents or moves them between
// states; the store installs the table, reads rows strictly, compares an intent with its
// clinical resource, moves an alias tenant's intents to the live tenant after a restore,
// removes a patient's intents at erasure (their files queued for deletion first) and lists the
// pending ones for the plain export. A store lives for one operation and holds no cache.
//
// Updates and deletes are compare-and-set on every column the operation read; any other
// outcome throws ClinicalMediaFilingConflict, which rolls the caller's transaction back.
class SqliteClinicalMediaFilingIntentStore {
public:
    static constexpr int kExportPageSize = 128;

    using DatabaseAccessor = std::function<Database&()>;
    using CodecFactory = std::function<ClinicalResourceStorageCodec(const QString& tenantNamespace)>;

    // Creates the table and its index when absent.
    static void ensureSchema(Database& db);

    // FormatError "clinical_media_filing_tenant_scope_invalid" or
    // "clinical_media_filing_storage_scope_invalid" for a bad scope.
    SqliteClinicalMediaFilingIntentStore(DatabaseAccessor database, std::function<Instant()> clock,
                                         const QString& liveTenantNamespace, const QStringList& tenantAliases,
                                         const QString& currentStorageKey, const QStringList& clinicStorageKeys,
                                         CodecFactory codecs);

    const QString& liveTenantNamespace() const { return _live; }
    const QStringList& acceptedTenantNamespaces() const { return _tenants; }
    const QStringList& acceptedStorageKeys() const { return _keys; }
    bool accepts(const ClinicalMediaFilingIntent& intent) const;

    // The validated intent under an accepted tenant, or none.
    std::optional<ClinicalMediaFilingIntent> read(const QString& resourceId);
    ClinicalMediaMetadataState inspectMetadata(const ClinicalMediaFilingIntent& intent);
    // The rebound intent, already written.
    ClinicalMediaFilingIntent rebindTenantForRestore(const ClinicalMediaFilingIntent& intent,
                                                     const QString& targetTenantNamespace);
    ClinicalMediaFilingIntentExportPage pendingForExportPage(
        const std::optional<ClinicalMediaFilingIntentExportCursor>& cursor, int pageSize = kExportPageSize,
        const std::optional<QString>& patientId = std::nullopt);

    // Inside the caller's erasure transaction, after its barrier: queues each of the patient's
    // intents' final and partial files for deletion and removes the intents. The number removed.
    static int scrubForErasure(Database& tx, const QStringList& storageKeys, const QStringList& tenantAliases,
                               const QString& erasureEventId, Instant erasedAt, const QStringList& patientAliases,
                               const QString& patientId, const QString& tenantNamespace);

    // A valid media storage key: non-empty, trimmed, not the placeholder, unchanged by the
    // path-component sanitiser.
    static bool isValidStorageKey(const QString& key);

private:
    static ClinicalMediaFilingIntent decode(const SqlRow& row);

    DatabaseAccessor _database;
    std::function<Instant()> _clock;
    QString _live;
    QStringList _tenants;
    QStringList _keys;
    CodecFactory _codecs;
};
