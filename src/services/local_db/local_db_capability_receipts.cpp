/*
 * Reads and writes capability receipts as rows of device_settings, with the write guarded by a
 * chain of checks. The key must name a device and tenant, both must equal this service's own, the
 * trust object must hold an entry for the device, and the signature must verify; only then does
 * the commit path store the row together with its sync event. A failed check throws before
 * anything is written, and the event bus hears of the receipt last.
 */
#include "services/local_db/local_db_capability_receipts.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/state_error.h"
#include "services/app_event_bus.h"
#include "services/clinical_resources/clinical_resource_capability_codec.h"
#include "services/clinical_resources/clinical_resource_capability_local_trust.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_service.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_stored_row.h"
#include "storage/database.h"

#include <QSet>

namespace {

const QString kInvalidKey = QStringLiteral("Invalid capability setting key.");

}  // namespace

LocalDbCapabilityReceipts::LocalDbCapabilityReceipts(LocalDbService& service)
    : LocalDbCapabilityReceipts(service, ClinicalResourceCapabilityLocalTrust::shared())
{
}

LocalDbCapabilityReceipts::LocalDbCapabilityReceipts(LocalDbService& service, ClinicalResourceCapabilityLocalTrust& trust)
    : _service(service), _trust(trust)
{
}

std::optional<QString> LocalDbCapabilityReceipts::readCapability(const QString& key)
{
    if (!ClinicalResourceCapabilityCodec::isSettingKey(key))
        throw ArgumentError(QStringLiteral("key"), kInvalidKey);
    return _service.getSetting(key);
}

void LocalDbCapabilityReceipts::writeCapability(const QString& key, const QString& canonicalValue)
{
    // Narrower than the test in readCapability: the key must also yield the device id and tenant
    // that the checks below compare.
    const auto identity = ClinicalResourceCapabilityCodec::signedSettingIdentity(key);
    if (!identity)
        throw ArgumentError(QStringLiteral("key"), kInvalidKey);
    const auto& [keyDeviceId, keyTenant] = *identity;
    // The limit counts UTF-8 bytes, not characters: 6,000 characters of three bytes each make
    // 18,000 and are refused, being over 16,384.
    if (canonicalValue.toUtf8().size() > kMaxReceiptBytes)
        throw ArgumentError(QStringLiteral("canonicalValue"), QStringLiteral("Capability receipt exceeds 16 KiB."));

    const SyncTenantBinding binding = _service.commitPath().loadAuthenticatedSyncTenantBinding();
    const QString primaryTenant = binding.primaryTenantNamespace;
    // A missing identity becomes an empty string, which the isEmpty test below refuses even if the
    // key's device id were empty too.
    const QString primaryDevice = _service.currentDeviceIdentity().primary().value_or(QString());
    const auto trusted = _trust.forDevice(primaryDevice);
    if (keyTenant != primaryTenant || keyDeviceId != primaryDevice || primaryDevice.isEmpty() || !trusted)
        throw StateError(QStringLiteral("Capability receipt writer is not authorized."));

    // Only the primary tenant is passed to the verifier, although the binding may list further
    // accepted namespaces.
    const QSet<QString> accepted{primaryTenant};
    if (!_verifier.verifyCanonical(accepted, canonicalValue, keyDeviceId, keyTenant, _service.clock().now(), *trusted))
        throw StateError(QStringLiteral("Capability receipt writer signature is invalid."));
    if (!_service.database())
        throw StateError(QStringLiteral("Local database is unavailable."));

    _service.commitPath().commitLocalMutation<bool>(
        SyncAction::upsert, key, SyncEntityType::sharedSetting,
        [&](const bool&, const SyncVersion&) {
            return SyncPayloadContracts::encodeUpsert(
                SyncEntityType::sharedSetting,
                SyncStoredRow{{QStringLiteral("key"), key}, {QStringLiteral("value"), canonicalValue}});
        },
        [&](Database& tx, const SyncVersion&) {
            tx.execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?1, ?2)"),
                       {key, canonicalValue});
            // Must follow the insert, since that write is what makes the trigger record the
            // marker; deleting first would leave the new marker behind.
            tx.execute(QStringLiteral("DELETE FROM sync_bootstrap_dirty_entities WHERE tenant_namespace = ?1 AND "
                                      "entity_type = 'setting' AND entity_id = ?2"),
                       {primaryTenant, key});
            return true;
        });
    // Reached only once the commit has returned; if it throws, listeners are not told of a value
    // that was not stored.
    _service.eventBus()->emit(QStringLiteral("shared_setting_updated"), JsonObject{{QStringLiteral("key"), key}});
}
