/*
 * Reads, writes and removes settings kept in three places: secure storage for a fixed set of keys,
 * device_settings rows for the rest, and older preference copies that are moved over or read as a
 * fallback. Reads by key ask the tenant binding record first for the keys it covers. A write
 * passes binding, protection and format checks, then goes to secure storage, straight to a row,
 * or, for a shared setting changed on this device, through the commit path that pairs the row with
 * a sync payload. The database handle, the binding record and the administrator counters all come
 * from the service.
 */
#include "services/local_db/local_db_settings_store.h"

#include "services/clinical_resources/clinical_resource_capability_codec.h"
#include "services/local_db/local_db_admission_authority.h"
#include "services/outreach/messaging_opt_out_codec.h"
#include "services/sync/inventory_migration_policy.h"
#include "services/sync/messaging_send_log_codec.h"
#include "services/sync/sync_entity_type.h"

#include "services/sync/sync_shared_setting_keys.h"

#include "platform/preferences.h"
#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/secure_buffer.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/app_event_bus.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/secure_setting_persistence_exception.h"
#include "services/local_db/secure_setting_storage.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_version.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "storage/database.h"

#include <QHash>
#include <QSet>

const QString LocalDbSettingsStore::kAdminStandingChangedEvent = QStringLiteral("admin_standing_changed");

namespace {

// Put before the key to form an older preference name, so "clinic_code" is also looked up as
// "setting_clinic_code".
const QString kLegacyPrefix = QStringLiteral("setting_");
const QString kDoctorProfile = QStringLiteral("doctor_profile");
// Together with the two dental keys below, refused by both saveSetting and removeSetting; a writer
// of these rows has to take another path.
const QString kInventoryMarker = QStringLiteral("dental_inventory_migration_v1");
const QString kDentalManifestV2 = QStringLiteral("dental_module_manifest_v2");
const QString kProcedureCatalog = QStringLiteral("dental_procedure_catalog_v1");
const QString kMessagingOptOut = QStringLiteral("messaging_opt_out_v1");
const QString kMessagingSendLog = QStringLiteral("messaging_send_log_v1");
const QString kClinicCode = QStringLiteral("clinic_code");
const QString kIsAdmin = QStringLiteral("is_admin");

// One UTF-8 copy of a setting's text for secure storage, wiped when it goes.
struct Utf8Secret {
    // The QByteArray is a separate allocation from the QString, so the destructor wipes this copy
    // even when the secure write throws.
    explicit Utf8Secret(const QString& text) : bytes(text.toUtf8()) {}
    ~Utf8Secret() { SecureBuffer::wipe(bytes); }
    QByteArray bytes;
};

// ASCII letters and digits only, plus '.', '_' and '-' after the first place: "a.b" passes, ".b"
// does not.
bool isIdentifierChar(QChar c, bool first)
{
    const char16_t u = c.unicode();
    const bool alnum = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
    if (first)
        return alnum;
    return alnum || u == u'.' || u == u'_' || u == u'-';
}

// For operations that cannot go on without a database. The returned shared_ptr keeps the handle
// object alive for the caller even if the service changes its own handle meanwhile.
std::shared_ptr<Database> requireOpen(LocalDbService& service)
{
    auto db = service.database();
    if (!db)
        throw StateError(QStringLiteral("Local database is unavailable."));
    return db;
}

bool isCapabilityIdentifier(QStringView text)
{
    // The limit counts UTF-16 units; since every accepted character is ASCII, it is also the
    // length in characters and bytes.
    if (text.isEmpty() || text.size() > 128)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!isIdentifierChar(text[i], i == 0))
            return false;
    }
    return true;
}

}  // namespace

LocalDbSettingsStore::LocalDbSettingsStore(LocalDbService& service) : _service(service) {}

// Decides the storage for the whole class. A key added here is from then on read from secure
// storage, and its existing plain copies are moved there by the first getSetting that finds no
// secure value.
bool LocalDbSettingsStore::isSecureSettingKey(const QString& key)
{
    static const QSet<QString> keys = {
        QStringLiteral("clinic_code"),
        QStringLiteral("device_secret"),
        QStringLiteral("clinical_media_key_v1"),
        QStringLiteral("google_drive_access_token"),
        QStringLiteral("google_drive_refresh_token"),
        QStringLiteral("google_drive_token_expiry"),
        QStringLiteral("google_drive_account_email"),
        QStringLiteral("google_drive_connected_at"),
        QStringLiteral("google_drive_sync_cursor"),
        QStringLiteral("google_drive_sync_page_token"),
    };
    return keys.contains(key);
}

// Accepts two key shapes: the v2 prefix followed by two identifiers around exactly one colon, or
// the v1 prefix followed by one identifier. saveSetting checks the value's form for keys that
// match.
bool LocalDbSettingsStore::isCapabilityReceiptKey(const QString& key)
{
    static const QString v2 = QStringLiteral("clinical_resource_capability_v2_");
    static const QString v1 = QStringLiteral("clinical_resource_capability_");
    if (key.startsWith(v2)) {
        const QStringView rest = QStringView(key).mid(v2.size());
        const qsizetype colon = rest.indexOf(u':');
        if (colon >= 0 && rest.indexOf(u':', colon + 1) < 0 && isCapabilityIdentifier(rest.left(colon))
            && isCapabilityIdentifier(rest.mid(colon + 1)))
            return true;
    }
    // A v2 key also begins with the v1 prefix, so a v2 key without a colon still matches here:
    // "clinical_resource_capability_v2_x" leaves "v2_x", a valid identifier. One with two colons
    // fails both tests, because a colon is not an identifier character.
    return key.startsWith(v1) && isCapabilityIdentifier(QStringView(key).mid(v1.size()));
}

bool LocalDbSettingsStore::isSharedSettingSyncKey(const QString& key)
{
    return SyncSharedSettingKeys::isShared(key);
}

// Keys whose save or removal makes the admission feature forget its authority. Both callers do
// that before touching storage, so a write that fails later has still dropped it.
bool LocalDbSettingsStore::invalidatesStrictDentalAuthority(const QString& key)
{
    static const QSet<QString> keys = {
        QStringLiteral("is_authorized"),
        QStringLiteral("registry_tenant_id"),
        QStringLiteral("clinic_code"),
        QStringLiteral("local_data_tenant_namespace"),
        QStringLiteral("local_data_tenant_aliases_v1"),
        QStringLiteral("clinical_media_storage_keys_v1"),
        QStringLiteral("clinic_group_id"),
        QStringLiteral("registry_device_id"),
    };
    return keys.contains(key);
}

// Used by the writing methods only. Saving " clinic_group_id " writes "clinic_group_id", while the
// reading methods look up the key exactly as given.
QString LocalDbSettingsStore::canonicalMutationId(const QString& id, const QString& argumentName)
{
    const QString trimmed = TextUtils::trim(id);
    if (trimmed.isEmpty())
        throw ArgumentError(argumentName, QStringLiteral("A nonempty canonical ID is required."), id);
    return trimmed;
}

// A missing row and a NULL value both give nullopt; an empty string is returned as a value.
std::optional<QString> LocalDbSettingsStore::rowValue(Database& db, const QString& key)
{
    const auto rows = db.query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1 LIMIT 1"), {key});
    if (rows.isEmpty() || rows.first().at(0).isNull())
        return std::nullopt;
    return rows.first().at(0).toText();
}

// Runs on the handle it is given, so passing a transaction's handle makes the write part of that
// transaction.
void LocalDbSettingsStore::writeRow(Database& db, const QString& key, const QString& value)
{
    db.execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?1, ?2)"), {key, value});
}

std::optional<QString> LocalDbSettingsStore::getSetting(const QString& key) const
{
    // The cast is needed because a read can write: the non-const overload may migrate an older
    // copy into secure storage.
    return const_cast<LocalDbSettingsStore*>(this)->getSetting(key);
}

std::optional<QString> LocalDbSettingsStore::getSetting(const QString& key)
{
    // The record wins over any stored copy. With no record, or no value in it for this key, the
    // lookup goes on below.
    if (TenantBindingRecord::isTenantBindingKey(key)) {
        if (auto record = _service._tenantBinding->read()) {
            if (auto value = record->valueFor(key))
                return value;
        }
    }
    if (isSecureSettingKey(key)) {
        // A failing read throws here; it is never answered as "no value".
        if (auto value = _service._secure->readText(key))
            return value;
        return migrateLegacySecureValue(key);
    }
    // With the database closed a plain setting reads as nullopt, the same answer as for an unset
    // one.
    if (auto db = _service.database())
        return rowValue(*db, key);
    return std::nullopt;
}

// Answers keys of the binding record and secure storage one at a time and gathers the rest into
// one query. For {"a", "device_secret", "b"}, assuming "a" and "b" are plain keys, rowKeys becomes
// {"a", "b"} and rowAt {0, 2}, so the found values go back to places 0 and 2.
QList<std::optional<QString>> LocalDbSettingsStore::getSettings(const QStringList& keys)
{
    QList<std::optional<QString>> values(keys.size());
    QList<SqlValue> rowKeys;
    QList<qsizetype> rowAt;
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const QString& key = keys.at(i);
        if (TenantBindingRecord::isTenantBindingKey(key) || isSecureSettingKey(key)) {
            values[i] = getSetting(key);
            continue;
        }
        rowKeys.append(SqlValue(key));
        rowAt.append(i);
    }
    // The database is not asked for when no plain key was given. When it is closed, the plain
    // places stay nullopt and the values already read are still returned.
    const auto db = rowKeys.isEmpty() ? nullptr : _service.database();
    if (!db)
        return values;
    QString sql = QStringLiteral("SELECT key, value FROM device_settings WHERE key IN (");
    // Builds numbered placeholders from 1: two keys give "IN (?1, ?2)". Keys are bound, never put
    // into the SQL text.
    for (qsizetype j = 0; j < rowKeys.size(); ++j)
        sql += (j ? QStringLiteral(", ?") : QStringLiteral("?")) + QString::number(j + 1);
    sql += u')';
    QHash<QString, QString> found;
    for (const SqlRow& row : db->query(sql, rowKeys)) {
        if (!row.at(1).isNull())
            found.insert(row.at(0).toText(), row.at(1).toText());
    }
    // Walks the requested places rather than the rows, since the query promises no order. A key
    // asked for twice is filled in at both places.
    for (qsizetype j = 0; j < rowAt.size(); ++j) {
        const auto it = found.constFind(keys.at(rowAt.at(j)));
        if (it != found.constEnd())
            values[rowAt.at(j)] = *it;
    }
    return values;
}

// Moves a secure setting's older plain copies into secure storage and returns the value. It
// gathers up to three candidates: the prefixed preference, the bare preference and the
// device_settings row, the last only while the database is open.
std::optional<QString> LocalDbSettingsStore::migrateLegacySecureValue(const QString& key)
{
    if (!isSecureSettingKey(key))
        return std::nullopt;
    Preferences& prefs = _service.preferences();
    QStringList candidates;
    if (auto v = prefs.getString(kLegacyPrefix + key))
        candidates.append(*v);
    if (auto v = prefs.getString(key))
        candidates.append(*v);
    if (auto db = _service.database()) {
        const auto rows = db->query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1 LIMIT 1"), {key});
        if (!rows.isEmpty() && !rows.first().at(0).isNull())
            candidates.append(rows.first().at(0).toText());
    }
    if (candidates.isEmpty())
        return std::nullopt;
    // Copies must agree before one is trusted. "A1" in a preference and "A1" in the row migrate as
    // "A1"; "A1" and "B2" throw, with nothing written or deleted, so that neither value is lost by
    // a guess.
    for (const QString& c : candidates) {
        if (c != candidates.first())
            throw SecureSettingPersistenceException();
    }
    const QString value = candidates.first();
    {
        Utf8Secret secret(value);
        _service._secure->writeValueVerified(key, secret.bytes);
    }
    // Only after the secure write has returned: if that throws, the plain copies are still there
    // for the next attempt.
    removeOrdinarySettingCopies(key);
    return value;
}

// Clears the same three places the migration reads. While the database is closed its row is left
// as it is.
void LocalDbSettingsStore::removeOrdinarySettingCopies(const QString& key)
{
    Preferences& prefs = _service.preferences();
    prefs.remove(kLegacyPrefix + key);
    prefs.remove(key);
    if (auto db = _service.database())
        db->execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?1"), {key});
}

// Lets a doctor profile write pass only if this device is administrator and that standing did not
// change during the check; other keys pass at once. The generation is read before the row and
// compared after it. If it was 4 and a change starts meanwhile, it becomes 5 and the check fails,
// even when that change has already ended and none is in flight.
void LocalDbSettingsStore::requireProfileAdministrator(Database& tx, const QString& key)
{
    if (key != kDoctorProfile)
        return;
    std::uint64_t generation = 0;
    {
        // The mutex covers only the counter reads and is released before the query, so other
        // threads are not held up by SQL.
        std::lock_guard lock(_service._mutex);
        generation = _service._adminGeneration;
    }
    const auto rows = tx.query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1"),
                               {QStringLiteral("is_admin")});
    bool stable = false;
    {
        std::lock_guard lock(_service._mutex);
        stable = _service._adminChangesInFlight == 0 && _service._adminGeneration == generation;
    }
    // The standing must be exactly one row reading "true"; a missing row, NULL, "TRUE" or "1" all
    // refuse.
    if (!stable || rows.size() != 1 || rows.first().at(0).isNull() || rows.first().at(0).toText() != u"true")
        throw StateError(QStringLiteral("doctor_profile_admin_required"));
}

// The order matters: the binding is checked before any side effect, protected keys are refused
// before any storage is touched, and the value is brought to its canonical form before it is used.
// A secure key never reaches requireOpen, so it can be saved while the database is closed.
void LocalDbSettingsStore::saveSetting(const QString& rawKey, const QString& rawValue, const SaveSettingOptions& options)
{
    const QString key = canonicalMutationId(rawKey, QStringLiteral("key"));
    if (key == kInventoryMarker)
        throw StateError(QStringLiteral("protected_inventory_migration_marker_write"));
    // Runs on entry and again at the end, so bindingGuard must give a meaningful answer both
    // times.
    const auto requireBinding = [&] {
        if (options.bindingGuard && !options.bindingGuard())
            throw StateError(QStringLiteral("setting_database_rebound"));
        // A local shared write is bound by the commit path itself ("cloud_sync_database_rebound").
        const bool committedLocally = isSharedSettingSyncKey(key) && !options.fromSync;
        if (options.binding && !committedLocally && !_service.commitPath().isReadBindingCurrent(*options.binding))
            throw StateError(QStringLiteral("setting_database_rebound"));
    };
    // A write under a read binding lands only in the database it was read from: checked in the
    // write's own transaction, before the row is written and again after it.
    const auto requireBindingIn = [&](Database& tx) {
        if (options.binding && !_service.commitPath().isReadBindingCurrentInTransaction(*options.binding, tx))
            throw StateError(QStringLiteral("setting_database_rebound"));
    };
    requireBinding();
    if (invalidatesStrictDentalAuthority(key))
        _service.features().admission.forgetAuthority();
    if (key == kDentalManifestV2)
        throw StateError(QStringLiteral("protected_dental_manifest_write"));
    if (key == kProcedureCatalog)
        throw StateError(QStringLiteral("protected_dental_procedure_catalog_write"));
    if (isCapabilityReceiptKey(key) && !ClinicalResourceCapabilityCodec::isCanonicalSettingValue(key, rawValue))
        throw FormatError(QStringLiteral("Capability receipt setting is invalid."));
    // From here on the canonical text is used, so the stored row, the policy check and the sync
    // payload all carry the same value.
    QString value = rawValue;
    if (key == kMessagingOptOut)
        value = MessagingOptOutCodec::canonicalize(value);
    else if (key == kMessagingSendLog)
        value = MessagingSendLogCodec::canonicalize(value);
    // Saving an empty clinic code counts as clearing it, so the tenant binding record goes too, as
    // in removeSetting.
    if (key == kClinicCode && value.isEmpty())
        _service._tenantBinding->remove();

    if (isSecureSettingKey(key)) {
        {
            // The inner block ends the copy's life, and so wipes it, before the plain copies are
            // removed.
            Utf8Secret secret(value);
            _service._secure->writeValueVerified(key, secret.bytes);
        }
        removeOrdinarySettingCopies(key);
    } else {
        auto db = requireOpen(_service);
        const JsonObject policyPayload{{QStringLiteral("key"), key}, {QStringLiteral("value"), value}};
        // A value that came from sync is written directly instead of through commitLocalMutation,
        // and this branch emits no "shared_setting_updated". The policy is asked inside the
        // transaction, so it judges the same database state the row is written to.
        if (isSharedSettingSyncKey(key) && options.fromSync) {
            db->transaction([&](Database& tx) {
                requireBindingIn(tx);
                if (auto rejection = InventoryMigrationPolicy::rejectionFor(tx, key, SyncEntityType::sharedSetting, policyPayload))
                    throw StateError(*rejection);
                writeRow(tx, key, value);
                requireBindingIn(tx);
            });
        } else if (!isSharedSettingSyncKey(key)) {
            // The transaction is there to tie the binding checks to the write; without a binding,
            // one statement is enough.
            if (options.binding) {
                db->transaction([&](Database& tx) {
                    requireBindingIn(tx);
                    writeRow(tx, key, value);
                    requireBindingIn(tx);
                });
            } else {
                writeRow(*db, key, value);
            }
        } else {
            // Called before and after the row is written, so a right withdrawn during the write is
            // noticed inside the transaction. writeGuard can therefore run twice and should have
            // no side effects that count calls.
            const auto guarded = [&](Database& tx) {
                requireProfileAdministrator(tx, key);
                if (options.writeGuard && !options.writeGuard(tx))
                    throw StateError(QStringLiteral("shared_setting_write_authorization_revoked"));
            };
            LocalCommitOptions commit;
            commit.binding = options.binding;
            _service.commitPath().commitLocalMutation<bool>(
                SyncAction::upsert, key, SyncEntityType::sharedSetting,
                [&](const bool&, const SyncVersion&) {
                    // The payload is built from the captured key and canonical value; the
                    // mutation's bool result only satisfies the template.
                    return SyncPayloadContracts::encodeUpsert(SyncEntityType::sharedSetting,
                                                              SyncStoredRow{{QStringLiteral("key"), key},
                                                                            {QStringLiteral("value"), value}});
                },
                [&](Database& tx, const SyncVersion&) {
                    if (auto rejection = InventoryMigrationPolicy::rejectionFor(tx, key, SyncEntityType::sharedSetting, policyPayload))
                        throw StateError(*rejection);
                    guarded(tx);
                    writeRow(tx, key, value);
                    guarded(tx);
                    return true;
                },
                commit);
            // Reached only when the commit did not throw. The event carries the key alone, so a
            // listener has to read the value itself.
            _service._deps.eventBus->emit(QStringLiteral("shared_setting_updated"),
                                          JsonObject{{QStringLiteral("key"), key}});
        }
    }
    if (key == kIsAdmin)
        _service._deps.eventBus->emit(kAdminStandingChangedEvent);
    requireBinding();
}

// Applies the same protections as saveSetting and, in addition, refuses to delete the messaging
// opt-outs, because that would drop every number at once.
void LocalDbSettingsStore::removeSetting(const QString& rawKey)
{
    const QString key = canonicalMutationId(rawKey, QStringLiteral("key"));
    if (key == kInventoryMarker)
        throw StateError(QStringLiteral("protected_inventory_migration_marker_delete"));
    if (invalidatesStrictDentalAuthority(key))
        _service.features().admission.forgetAuthority();
    if (key == kDentalManifestV2)
        throw StateError(QStringLiteral("protected_dental_manifest_delete"));
    if (key == kProcedureCatalog)
        throw StateError(QStringLiteral("protected_dental_procedure_catalog_delete"));
    if (key == kMessagingOptOut)
        throw StateError(QStringLiteral("Messaging opt-outs cannot be deleted; remove one number at a time."));
    // Reads ask the record first for the keys it covers, so it is removed before the stored value.
    if (key == kClinicCode)
        _service._tenantBinding->remove();
    if (isSecureSettingKey(key)) {
        // A secure setting is removed by writing an empty value. The plain copies have to go as
        // well, or a later migration could bring the old value back. This path returns before the
        // database is required.
        _service._secure->writeValueVerified(key, QByteArrayView());
        removeOrdinarySettingCopies(key);
        return;
    }
    auto db = requireOpen(_service);
    if (isSharedSettingSyncKey(key)) {
        _service.commitPath().commitLocalMutation<bool>(
            SyncAction::delete_, key, SyncEntityType::sharedSetting,
            [&](const bool&, const SyncVersion& version) {
                // The deletion time is the version's own time.
                const QString deletedAt =
                    SyncLegacyTimestamp::canonicalUtcRendering(Instant::fromMicros(version.physicalMicros()));
                return SyncPayloadContracts::encodeDelete(deletedAt, key, SyncEntityType::sharedSetting);
            },
            [&](Database& tx, const SyncVersion&) {
                // A deletion has no value to judge, so the policy gets an empty payload along with
                // the key.
                if (auto rejection = InventoryMigrationPolicy::rejectionFor(tx, key, SyncEntityType::sharedSetting, JsonObject{}))
                    throw StateError(*rejection);
                tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?1"), {key});
                return true;
            });
        _service._deps.eventBus->emit(QStringLiteral("shared_setting_updated"), JsonObject{{QStringLiteral("key"), key}});
        return;
    }
    db->execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?1"), {key});
    // Emitted whether or not a row existed, since deleting an absent row is not an error.
    if (key == kIsAdmin)
        _service._deps.eventBus->emit(kAdminStandingChangedEvent);
}

// Reads the whole table and filters here, because the shared test is a function and not a column.
// NULL and empty values are left out, so a caller cannot tell an empty shared setting from an
// unset one; a closed database gives an empty map.
QMap<QString, QString> LocalDbSettingsStore::getSharedSettings()
{
    QMap<QString, QString> out;
    auto db = _service.database();
    if (!db)
        return out;
    for (const auto& row : db->query(QStringLiteral("SELECT key, value FROM device_settings"))) {
        const QString key = row.at(0).toText();
        const QString value = row.at(1).isNull() ? QString() : row.at(1).toText();
        if (isSharedSettingSyncKey(key) && !value.isEmpty())
            out.insert(key, value);
    }
    return out;
}

std::optional<QString> LocalDbSettingsStore::peekSettingWithoutMigration(const QString& key)
{
    if (TenantBindingRecord::isTenantBindingKey(key)) {
        if (auto record = _service._tenantBinding->read()) {
            if (auto value = record->valueFor(key))
                return value;
        }
    }
    if (isSecureSettingKey(key))
        return getSetting(key);
    if (auto db = _service.database()) {
        const auto rows = db->query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1 LIMIT 1"), {key});
        // An existing row settles the answer even when its value is NULL. With NULL in the row and
        // "7" in the older preference the result is nullopt; with no row at all it is "7".
        if (!rows.isEmpty())
            return rows.first().at(0).isNull() ? std::nullopt : std::optional<QString>(rows.first().at(0).toText());
    }
    // Reached when there is no row or the database is closed. The prefixed name is tried before
    // the bare one, and the preference is left where it is.
    Preferences& prefs = _service.preferences();
    if (auto v = prefs.getString(kLegacyPrefix + key))
        return v;
    return prefs.getString(key);
}
