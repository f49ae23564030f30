/*
 * Keeps this device's local id and registry id, answers which tenant namespaces and media folder
 * keys belong to its clinic, and clears those answers when the device leaves. Values are read
 * through the service at each call, from its settings or from the tenant binding record, and no
 * copy is held here. Asking for the local id has side effects: it mints and saves one when none is
 * stored, and it asks the service to configure the sync bootstrap each time. Lists stored as JSON
 * text share one parser; the strict readers then reject the whole list on a bad entry, while the
 * lenient alias decoder skips it.
 */
#include "services/local_db/local_db_device_identity.h"

#include "services/local_db/local_db_hosted_services.h"

#include "platform/preferences.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/json_reader.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/local_db/local_db_service.h"
#include "services/storage_path_manager.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "storage/database.h"
#include "utils/identifier_validators.h"

namespace {

// Uppercase digits are refused, so a value has one accepted spelling and plain string comparison
// is enough to find duplicates.
bool isHex64(QStringView text)
{
    if (text.size() != 64)
        return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return false;
    }
    return true;
}

bool isAcceptedAlias(const QString& alias)
{
    return IdentifierValidators::isCanonicalLowercaseUuid(alias) || isHex64(alias);
}

// Any parse failure becomes no value, so callers cannot tell why the text was bad; they check for
// an array themselves.
std::optional<JsonValue> parseJson(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    auto result = JsonReader::read(utf8);
    if (!result.ok())
        return std::nullopt;
    return result.value;
}

// Gives the log and the user's notice a type name in place of the exception's message. Anything
// that is not a HalvyraError is reported as "Exception".
QString failureTypeName(const std::exception& e)
{
    if (const auto* h = dynamic_cast<const HalvyraError*>(&e))
        return QString::fromLatin1(h->typeName());
    return QStringLiteral("Exception");
}

// Both resets below use this list, and also derive the matching preference names from it with a
// "setting_" prefix. A key added here is therefore cleared by both.
const QStringList kDriveSettings = {
    QStringLiteral("google_drive_access_token"),  QStringLiteral("google_drive_refresh_token"),
    QStringLiteral("google_drive_token_expiry"),  QStringLiteral("google_drive_account_email"),
    QStringLiteral("google_drive_connected_at"),  QStringLiteral("google_drive_sync_cursor"),
    QStringLiteral("google_drive_sync_page_token"),
};

}  // namespace

LocalDbDeviceIdentity::LocalDbDeviceIdentity(LocalDbService& service) : _service(service) {}

// Trimming only decides whether a stored id is blank; a usable one is returned exactly as saved. A
// new id is saved before the bootstrap is configured, so that a read of the setting during
// configuration finds the same id.
QString LocalDbDeviceIdentity::getDeviceId()
{
    const auto stored = _service.getSetting(QStringLiteral("device_id"));
    if (stored && !TextUtils::trim(*stored).isEmpty()) {
        configureSyncBootstrap();
        return *stored;
    }
    // The id is the first eight characters in upper case, for example 3f2a91bc-... becomes
    // 3F2A91BC.
    const QString minted = SecureRandom::uuidV4().toUpper().left(8);
    _service.saveSetting(QStringLiteral("device_id"), minted);
    configureSyncBootstrap();
    return minted;
}

// The id is answered whatever the configuration makes of it: its failures are the sync
// lifecycle's, reported to whoever waits for it.
void LocalDbDeviceIdentity::configureSyncBootstrap()
{
    // Only HalvyraError and its subclasses are absorbed, and only the type name is logged.
    try {
        _service.configureSyncBootstrapIfBound();
    } catch (const HalvyraError& error) {
        DebugLog::print(QStringLiteral("[LocalDb] "), QStringLiteral("sync bootstrap configuration failed: ")
                                                          + QString::fromLatin1(error.typeName()));
    }
}

// Never mints: an empty string means that no registry id is stored.
QString LocalDbDeviceIdentity::registryDeviceId()
{
    const auto stored = _service.getSetting(QStringLiteral("registry_device_id"));
    return stored ? TextUtils::trim(*stored) : QString();
}

// Calling this on a device without a local id creates and saves one, through getDeviceId. The
// registry part may be empty.
LanDeviceIdentity LocalDbDeviceIdentity::currentDeviceIdentity()
{
    const QString registry = registryDeviceId();
    const QString local = getDeviceId();
    return LanDeviceIdentity(local, registry);
}

// The bound namespace comes first in the answer, followed by its aliases in stored order.
QStringList LocalDbDeviceIdentity::getDriveTenantNamespaces()
{
    std::optional<QString> ns;
    std::optional<QString> aliases;
    // The record and the settings are never mixed: once a record exists, its missing aliases are
    // not filled in from the settings.
    if (auto record = _service.tenantBindingRecords().read()) {
        ns = record->tenantNamespace;
        aliases = record->tenantAliases;
    } else {
        ns = _service.getSetting(TenantBindingRecord::kTenantNamespace);
        aliases = _service.getSetting(TenantBindingRecord::kTenantAliases);
    }
    const QString tenant = ns.value_or(QString());
    if (!IdentifierValidators::isCanonicalTenantNamespace(tenant))
        throw StateError(QStringLiteral("Drive sync requires a canonical local tenant namespace."));
    QStringList out{tenant};
    // Only absent or empty text counts as having no aliases; text of blanks goes on to the parser.
    if (!aliases || aliases->isEmpty())
        return out;
    const auto parsed = parseJson(*aliases);
    if (!parsed || !parsed->isArray())
        throw StateError(QStringLiteral("Drive sync tenant aliases are malformed."));
    for (const JsonValue& element : parsed->toArray()) {
        // One bad entry fails the whole list, whereas a repeated one is just dropped: namespace T
        // with aliases A, T, A gives T, A.
        if (!element.isString() || !isAcceptedAlias(*element.stringPtr()))
            throw StateError(QStringLiteral("Drive sync tenant aliases are malformed."));
        if (!out.contains(*element.stringPtr()))
            out.append(*element.stringPtr());
    }
    return out;
}

// Never throws and does not check the form of an alias. Entries are trimmed before the duplicate
// check, so [" a ", 5, "a", ""] gives just "a".
QStringList LocalDbDeviceIdentity::decodeTenantAliases(const std::optional<QString>& text)
{
    QStringList out;
    if (!text || TextUtils::trim(*text).isEmpty())
        return out;
    const auto parsed = parseJson(*text);
    if (!parsed || !parsed->isArray())
        return out;
    for (const JsonValue& element : parsed->toArray()) {
        if (!element.isString())
            continue;
        const QString alias = TextUtils::trim(*element.stringPtr());
        if (!alias.isEmpty() && !out.contains(alias))
            out.append(alias);
    }
    return out;
}

// Needs the binding record and has no fallback to the settings. The two errors tell an absent
// record from one whose keys do not decode.
QStringList LocalDbDeviceIdentity::getClinicalMediaStorageKeys()
{
    const auto record = _service.tenantBindingRecords().read();
    if (!record)
        throw StateError(QStringLiteral("Clinical media storage authority is unavailable."));
    auto keys = decodeClinicalMediaStorageKeys(record->mediaStorageKeys, record->clinicCode);
    if (!keys)
        throw StateError(QStringLiteral("Clinical media storage authority is malformed."));
    return *keys;
}

// The clinic code is used only when no list is stored. A stored list that is malformed gives no
// value, even if the code could have supplied a key.
std::optional<QStringList> LocalDbDeviceIdentity::decodeClinicalMediaStorageKeys(
    const std::optional<QString>& storedList, const std::optional<QString>& clinicCode)
{
    JsonArray candidate;
    if (!storedList) {
        const QString code = TextUtils::trim(clinicCode.value_or(QString()));
        if (code.isEmpty())
            return std::nullopt;
        // The derived key still goes through the checks below, so a code that sanitizes to the
        // unknown-clinic name is refused.
        candidate.append(JsonValue(StoragePathManager::sanitizeComponent(code)));
    } else {
        const auto parsed = parseJson(*storedList);
        if (!parsed || !parsed->isArray())
            return std::nullopt;
        candidate = parsed->toArray();
    }
    // A stored empty array is refused here; 1 and 64 keys are both accepted.
    if (candidate.size() < 1 || candidate.size() > 64)
        return std::nullopt;
    QStringList out;
    for (const JsonValue& element : candidate) {
        if (!element.isString())
            return std::nullopt;
        const QString& key = *element.stringPtr();
        // A key must already equal its own sanitized form. It is rejected, not corrected, so the
        // answer holds exactly the names that were stored.
        if (key.isEmpty() || key != TextUtils::trim(key) || key == StoragePathManager::kUnknownClinic
            || key != StoragePathManager::sanitizeComponent(key))
            return std::nullopt;
        // Keys that differ only in case, such as "North" and "north", would name one folder on a
        // case-insensitive file system, so the list is refused.
        for (const QString& earlier : out) {
            if (earlier.compare(key, Qt::CaseInsensitive) == 0)
                return std::nullopt;
        }
        out.append(key);
    }
    return out;
}

// The registry is told first, because that call needs the clinic code and device id which the
// steps after it erase. The answer is a notice for the user when that call failed, and no value
// otherwise.
std::optional<QString> LocalDbDeviceIdentity::forgetLocalDeviceIdentity()
{
    std::optional<QString> notice;
    const auto clinicCode = _service.getSetting(QStringLiteral("clinic_code"));
    const QString trimmedCode = TextUtils::trim(clinicCode.value_or(QString()));
    LocalDbHostedServices& hosted = _service.features().hosted;
    if (hosted.isHostedBackendConfigured() && !trimmedCode.isEmpty()) {
        // A failure here must not stop the local clearing, so every standard exception ends as a
        // notice.
        try {
            const QString deviceId = getDeviceId();
            hosted.releaseHostedDevice(trimmedCode, deviceId);
            DebugLog::print(QStringView(), QStringLiteral("Cloud registry: Device removed from registry upon logout/forget."));
        } catch (const std::exception& e) {
            const QString type = failureTypeName(e);
            DebugLog::print(QStringView(),
                            QStringLiteral("Cloud registry: Failed to remove device upon logout (") + type + u')' + u'.');
            notice = QStringLiteral("This device was cleared locally, but the clinic registry could not be told (")
                     + type + QStringLiteral("). An administrator can remove it from the device list.");
        }
    }
    QStringList settings = {QStringLiteral("clinic_group_id"), QStringLiteral("clinic_code"),
                            QStringLiteral("is_authorized"),   QStringLiteral("is_admin"),
                            QStringLiteral("device_id"),       QStringLiteral("device_secret")};
    settings += kDriveSettings;
    settings += {QStringLiteral("drive_rebind_pending"), QStringLiteral("registry_account_moved_notice")};
    for (const QString& key : settings)
        _service.removeSetting(key);
    // The rows can be deleted only while a database is open; the settings and preferences are
    // cleared either way.
    if (auto db = _service.database())
        db->execute(QStringLiteral("DELETE FROM authorized_devices"));
    hosted.clearHostedSyncCaches();
    QStringList preferences = {QStringLiteral("authorized_devices"),    QStringLiteral("setting_clinic_group_id"),
                               QStringLiteral("setting_clinic_code"),   QStringLiteral("setting_is_authorized"),
                               QStringLiteral("setting_is_admin"),      QStringLiteral("setting_device_id"),
                               QStringLiteral("setting_device_secret")};
    for (const QString& key : kDriveSettings)
        preferences.append(QStringLiteral("setting_") + key);
    Preferences& prefs = _service.preferences();
    for (const QString& key : preferences)
        prefs.remove(key);
    return notice;
}

// Clears the Drive keys alone; the device id, clinic code and authorization settings stay. The
// result is whatever the hosted service answers to the report of an empty account.
bool LocalDbDeviceIdentity::resetHumanSetupErrorState()
{
    QStringList keys = kDriveSettings;
    keys += {QStringLiteral("google_drive_full_seed_tenant_namespace_v1"),
             QStringLiteral("google_drive_mismatch_warning_state_v1")};
    for (const QString& key : keys)
        _service.removeSetting(key);
    Preferences& prefs = _service.preferences();
    // Preferences may hold a key under its bare name or with the "setting_" prefix, so both are
    // removed.
    for (const QString& key : keys) {
        prefs.remove(key);
        prefs.remove(QStringLiteral("setting_") + key);
    }
    return _service.features().hosted.reportDriveAccount(QString());
}
