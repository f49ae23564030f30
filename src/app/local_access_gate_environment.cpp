/*
 * Answers the access gate's questions from the clinic database service and the registry runtime.
 * Settings, the authorised and administrator flags and the device rows go through the database
 * service, while the session comes from the lifecycle coordinator the holders give at the time of
 * the call. Binding a tenant takes the clinic id of such a session, applies the static rule to the
 * stored settings, and then fills in the binding record, the tenant id and the device id. Missing
 * registry parts are reported by exception, a refused binding by false, and a device write with no
 * database handle is skipped silently.
 */
#include "app/local_access_gate_environment.h"

#include "app/registry_runtime_wiring.h"
#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "services/drive/pending_drive_rebind.h"
#include "services/local_db/local_db_service.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_google_auth_coordinator.h"
#include "services/registry/registry_google_session_required.h"
#include "services/registry/registry_setup_unavailable.h"
#include "services/sensitive_memory_cache_registry.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "storage/database.h"
#include "utils/clinic_date_time.h"
#include "utils/identifier_validators.h"

// The database service and the holders are kept by reference, so both must outlive this object;
// the sign-in coordinator is shared and may be null.
LocalAccessGateEnvironment::LocalAccessGateEnvironment(LocalDbService& db, RegistryRuntimeHolders& holders,
                                                       bool registryConfigured,
                                                       std::shared_ptr<RegistryGoogleAuthCoordinator> googleAuth)
    : _db(db), _holders(holders), _registryConfigured(registryConfigured), _googleAuth(std::move(googleAuth))
{
}

void LocalAccessGateEnvironment::openDatabase() { _db.init(); }

std::optional<QString> LocalAccessGateEnvironment::getSetting(const QString& key) { return _db.getSetting(key); }

void LocalAccessGateEnvironment::saveSetting(const QString& key, const QString& value) { _db.saveSetting(key, value); }

bool LocalAccessGateEnvironment::storedAuthorization()
{
    // An absent setting counts as not authorised. The match is exact after trimming: " true "
    // passes, "True" and "1" do not.
    return TextUtils::trim(_db.getSetting(QStringLiteral("is_authorized")).value_or(QString())) == QLatin1String("true");
}

void LocalAccessGateEnvironment::setAuthorized(bool authorized) { _db.setAuthorized(authorized); }

void LocalAccessGateEnvironment::setAdmin(bool admin)
{
    // The change is bracketed by begin and end; the catch below closes it when clearing or saving
    // throws, so a failure never leaves it open.
    _db.beginAdministratorChange();
    try {
        // On losing administrator standing the sensitive caches are emptied before the flag is
        // written, so a failed save still leaves them cleared.
        if (!admin)
            SensitiveMemoryCacheRegistry::clearAll();
        _db.saveSetting(QStringLiteral("is_admin"), admin ? QStringLiteral("true") : QStringLiteral("false"));
    } catch (...) {
        _db.endAdministratorChange();
        throw;
    }
    _db.endAdministratorChange();
}

void LocalAccessGateEnvironment::restoreRegistrySignIn()
{
    // No coordinator and a session that could not be restored end in the same exception, so the
    // caller handles one case.
    if (!_googleAuth || !_googleAuth->restoreSession(false))
        throw RegistryGoogleSessionRequired();
}

RegistrySession LocalAccessGateEnvironment::refreshAuthorizedSession()
{
    // The local shared pointer keeps the coordinator alive until refresh returns, even if the
    // holders drop theirs meanwhile.
    const std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle = _holders.lifecycle();
    if (!lifecycle)
        throw RegistrySetupUnavailable(QStringLiteral("not_configured"));
    return lifecycle->refresh();
}

// Every refusal returns before the first write, so false means the stored binding is as it was.
bool LocalAccessGateEnvironment::bindTenant(const QString& clinicId,
                                            const std::function<std::optional<QString>(const QString&)>& read,
                                            const std::function<void(const QString&, const QString&)>& write)
{
    if (!IdentifierValidators::isCanonicalLowercaseUuid(clinicId))
        return false;
    const QString bound = TextUtils::trim(read(TenantBindingRecord::kTenantNamespace).value_or(QString()));
    if (bound == clinicId)
        return true;
    // An absent namespace and a blank one both count as unbound.
    if (bound.isEmpty()) {
        write(TenantBindingRecord::kTenantNamespace, clinicId);
        return true;
    }
    // Another registry clinic's namespace is never taken over; an older fingerprint is.
    if (!IdentifierValidators::isLegacyTenantFingerprint(bound))
        return false;
    JsonArray aliases;
    const QString stored = read(TenantBindingRecord::kTenantAliases).value_or(QString());
    if (!TextUtils::trim(stored).isEmpty()) {
        // Alias text that does not parse as an array refuses the move; going on would overwrite
        // the aliases already stored.
        const JsonReader::Result parsed = JsonReader::read(stored.toUtf8());
        if (!parsed || !parsed.value.isArray())
            return false;
        aliases = parsed.value.toArray();
    }
    // The fingerprint may already be listed, for instance when an earlier pass stored the aliases
    // but not the namespace; it is not added twice.
    bool present = false;
    for (qsizetype i = 0; i < aliases.size(); ++i)
        present = present || aliases.at(i).toString() == bound;
    if (!present)
        aliases.append(bound);
    // Aliases go first. With F bound and ["A"] stored, this writes ["A","F"], then the clinic id.
    // If the second write fails, F is still bound and the next pass repeats the move; in the other
    // order that pass would return early at the equality check and F would be lost.
    write(TenantBindingRecord::kTenantAliases, QString::fromUtf8(JsonWriter::write(JsonValue(std::move(aliases)))));
    write(TenantBindingRecord::kTenantNamespace, clinicId);
    return true;
}

bool LocalAccessGateEnvironment::bindTenantNamespace(const RegistrySession& session)
{
    const bool bound = bindTenant(
        session.clinicId, [this](const QString& key) { return _db.getSetting(key); },
        [this](const QString& key, const QString& value) { _db.saveSetting(key, value); });
    if (!bound)
        return false;
    // The binding is kept as one record from the first confirmed pass on: the clinic's media
    // storage keys are read from it alone, so without it nothing (a certificate, a consent
    // form, a document) could be filed. A database bound before the record was kept gets it
    // at its next pass, from the values the settings hold.
    TenantBindingRecordStore& records = _db.tenantBindingRecords();
    if (!records.read()) {
        TenantBindingRecord record;
        record.clinicCode = _db.getSetting(TenantBindingRecord::kClinicCode);
        record.tenantNamespace = _db.getSetting(TenantBindingRecord::kTenantNamespace);
        record.tenantAliases = _db.getSetting(TenantBindingRecord::kTenantAliases);
        record.mediaStorageKeys = _db.getSetting(TenantBindingRecord::kMediaStorageKeys);
        records.write(record);
    }
    // A session with a blank tenant id leaves the stored one untouched.
    if (!TextUtils::trim(session.tenantId).isEmpty())
        _db.saveSetting(QStringLiteral("registry_tenant_id"), session.tenantId);
    // A bound clinic writes under this device's id: it is read (minted the first time) here,
    // which also configures the sync bootstrap for the bound tenant.
    (void)_db.getDeviceId();
    return true;
}

void LocalAccessGateEnvironment::upsertOwnDevice(const QString& deviceId, const QString& name, const QString& status, bool admin)
{
    const std::shared_ptr<Database> db = _db.database();
    if (!db)
        return;
    const QString now = ClinicDateTime::now(_db.clock()).toIsoString();
    // One row per device id: a repeated call overwrites the name, status, last-seen time and
    // administrator flag of the existing row.
    db->execute(QStringLiteral("INSERT INTO authorized_devices (device_id, name, status, last_seen, is_admin) "
                               "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(device_id) DO UPDATE SET name = excluded.name, "
                               "status = excluded.status, last_seen = excluded.last_seen, is_admin = excluded.is_admin"),
                {deviceId, name, status, now, admin ? 1 : 0});
}

void LocalAccessGateEnvironment::pingDeviceActive(const QString& deviceId)
{
    const std::shared_ptr<Database> db = _db.database();
    if (!db)
        return;
    // Only an update: a device id with no row matches nothing, and no row is created for it.
    db->execute(QStringLiteral("UPDATE authorized_devices SET last_seen = ?1 WHERE device_id = ?2"),
                {ClinicDateTime::now(_db.clock()).toIsoString(), deviceId});
}

std::optional<AccessGatePendingMove> LocalAccessGateEnvironment::pendingDriveRebind()
{
    // The move Settings recorded and has not finished (its expiry is the gate's to judge).
    const std::optional<PendingDriveRebind> move = PendingDriveRebind::decode(_db.getSetting(PendingDriveRebind::kSettingKey));
    if (!move)
        return std::nullopt;
    return AccessGatePendingMove{move->expectedEmail, move->expiresAt};
}
