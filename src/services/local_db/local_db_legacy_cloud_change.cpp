/*
 * Turns a change pulled from the legacy cloud into a sync event and applies it through
 * LocalDbInboundApply. applyCloudSyncChange() sends a "setting" to
 * applyLegacyCloudSharedSetting(), which builds the event itself, and any other known kind to
 * applyRow(), which renames the columns and lets the inbound adapter prepare the event. Both paths
 * carry one read binding from start to end, so that a change meant for one database is not applied
 * to another opened meanwhile. They refuse differently: a refused setting throws after its
 * quarantine row is written, while a refused row comes back as a quarantined result.
 */
#include "services/local_db/local_db_legacy_cloud_change.h"
#include "services/local_write_binding_changed.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/app_event_bus.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/local_db/cloud_payload_mapper.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/authenticated_sync_context.h"
#include "services/sync/default_sync_inbound_adapter.h"
#include "services/sync/sync_admission_peer_registry.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_inbound_quarantine.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_shared_setting_keys.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "storage/database.h"
#include "utils/clinic_form_utils.h"

#include <cmath>

// Goes into the version, the event id and the record of a setting, so another text here would give
// the same cloud row a new event id. It is also one of the source names that the inbound apply
// admits without a roster entry.
const QString LocalDbLegacyCloudChange::kSource = QStringLiteral("legacy-cloud");
// applyRow() records this transport too, so quarantine rows for patients, bills and the other
// kinds carry it as well as those for settings.
const QString LocalDbLegacyCloudChange::kTransport = QStringLiteral("supabase_setting");

namespace {

// Returned for a change of no known shape, without writing a quarantine row.
const QString kUnhandled = QStringLiteral("cloud_sync_change_unhandled");
// Thrown, not returned, when a setting cannot be taken, so that the caller cannot mistake it for
// an applied one.
const QString kBlocked = QStringLiteral("cloud_setting_pull_checkpoint_blocked");
// Used for any shared setting whose time, version or payload cannot be read, not just for the
// messaging keys.
const QString kUnreadable = QStringLiteral("messaging_opt_out_cloud_unreadable");

QString sha256Hex(const QString& text)
{
    return QString::fromLatin1(CryptoPrimitives::sha256(text.toUtf8()).toHex());
}

// The value as trimmed text: a text trimmed, an integer in decimal, anything else empty.
QString trimmedText(const JsonValue& value)
{
    if (const QString* text = value.stringPtr())
        return TextUtils::trim(*text);
    if (value.isInteger())
        return QString::number(value.toInteger());
    return QString();
}

// These two keys have stricter rules than other shared settings: a deletion is refused, and so is
// a value that is not text.
bool isMessagingKey(const QString& key)
{
    return key == QLatin1String("messaging_opt_out_v1") || key == QLatin1String("messaging_send_log_v1");
}

bool isDeletedRow(const JsonObject& row)
{
    const JsonValue& flag = row.value(QStringLiteral("is_deleted"));
    // is_deleted counts only as a real boolean, so a 1 or the text "true" does not mark a
    // deletion. A deleted_at that is not null is enough alone, whatever is_deleted says.
    return (flag.isBool() && flag.toBool()) || !row.value(QStringLiteral("deleted_at")).isNull();
}

// The row's id when it has the form of a SHA-256 in hex: 64 characters, digits and lowercase a to
// f. Otherwise there is none, and the quarantine row is recorded without an event id.
std::optional<QString> stableId(const JsonObject& row)
{
    const QString id = trimmedText(row.value(QStringLiteral("id")));
    if (id.size() != 64)
        return std::nullopt;
    for (const QChar c : id)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return std::nullopt;
    return id;
}

// -1 for anything that is not a non-negative integer counter.
std::int64_t explicitCounter(const JsonValue& v)
{
    if (v.isInteger())
        return v.toInteger() >= 0 ? v.toInteger() : -1;
    if (v.isReal()) {
        const double d = v.toReal();
        // A real is taken only when it is whole: 7.0 gives 7, 7.5 gives -1. The bound lies just
        // under 2^63, about 9.223e18, because converting a larger double to int64 is undefined.
        if (std::isfinite(d) && d >= 0 && std::floor(d) == d && d < 9.2e18)
            return std::int64_t(d);
        return -1;
    }
    if (const QString* text = v.stringPtr()) {
        const QString t = TextUtils::trim(*text);
        // Only the plain decimal spelling passes: "0" and "12" do, "012" does not. The digit loop
        // below also turns away signs, so "+5" gives -1.
        if (t.isEmpty() || (t.size() > 1 && t.front() == u'0'))
            return -1;
        for (const QChar c : t)
            if (c < u'0' || c > u'9')
                return -1;
        bool ok = false;
        const qlonglong n = t.toLongLong(&ok);
        // Digits alone may still exceed 64 bits; toLongLong then reports failure and the text
        // counts as unreadable.
        return ok ? std::int64_t(n) : -1;
    }
    return -1;
}

// The row kinds, by the substring the change's type is tested for, first match wins.
QString kindOf(const QString& type)
{
    // The order decides when a type holds more than one of these words: "patient_document" is a
    // patient, because that word is tested first.
    for (const char* kind : {"patient", "appointment", "bill", "rating", "document", "message_log"})
        if (type.contains(QLatin1String(kind)))
            return QString::fromLatin1(kind);
    return QString();
}

// A registry without any peers, for rows that come from the cloud and not from a peer device.
// applyRow() puts it in the context it gives the adapter.
class NoPeers final : public SyncAdmissionPeerRegistry {
public:
    std::optional<QString> admit(const QString&) const override { return std::nullopt; }
    int peerCount() const override { return 0; }
    bool admits(const QString&) const override { return true; }
    std::optional<Peer> peer(const QString&) const override { return std::nullopt; }
    std::int64_t keyEpoch() const override { return 0; }
    std::int64_t authorizationRevision() const override { return 0; }
};

}  // namespace

LocalDbLegacyCloudChange::LocalDbLegacyCloudChange(LocalDbService& service) : _service(service) {}

QString LocalDbLegacyCloudChange::legacyCloudSettingSourceRef(const QString& key, const JsonObject& row)
{
    // The same key, id and updated_at give the same reference on each pull. updated_at is used as
    // the row spells it, since the reference is needed to quarantine rows whose time cannot be
    // parsed. The value is not part of the digest.
    const QString digest = sha256Hex(QStringLiteral("tessaro-legacy-cloud-setting-v1|") + key + u'|'
                                     + trimmedText(row.value(QStringLiteral("id"))) + u'|'
                                     + trimmedText(row.value(QStringLiteral("updated_at"))));
    return QStringLiteral("legacy-cloud-setting-v1|") + digest.left(32);
}

std::int64_t LocalDbLegacyCloudChange::legacyCloudLogicalVersion(const QString& key, Instant updatedAt,
                                                                  const JsonObject& row)
{
    // The time is hashed in its canonical form, so two spellings of one instant give the same
    // version, and devices reading the same row agree without a stored counter.
    const QString digest = sha256Hex(QStringLiteral("tessaro-legacy-cloud-setting-version-v1|") + key + u'|'
                                     + SyncLegacyTimestamp::canonicalUtcRendering(updatedAt) + u'|'
                                     + trimmedText(row.value(QStringLiteral("id"))));
    // 15 hex digits are 60 bits, so the result is at most 2^60 - 1 and never negative. A 16th
    // digit could set the sign bit, and the caller takes a negative version as unreadable.
    return std::int64_t(digest.left(15).toULongLong(nullptr, 16));
}

JsonObject LocalDbLegacyCloudChange::mapCloudToLocal(const QString& type, const JsonObject& row)
{
    // Works on a copy; the row passed in stays as it came, and applyRow() still reads its own
    // fields from it.
    JsonObject out = row;
    out.remove(QStringLiteral("license_code"));
    out.remove(QStringLiteral("is_deleted"));
    if (type.contains(QLatin1String("patient"))) {
        if (out.contains(QStringLiteral("groups_csv"))) {
            out.insert(QStringLiteral("groups"), out.value(QStringLiteral("groups_csv")));
            out.remove(QStringLiteral("groups_csv"));
        }
        if (out.contains(QStringLiteral("national_id"))) {
            try {
                const auto stored = ClinicFormUtils::normalizeStoredNationalId(out.value(QStringLiteral("national_id")));
                out.insert(QStringLiteral("national_id"), stored ? JsonValue(*stored) : JsonValue());
            } catch (const FormatError&) {
                // The message is replaced by a fixed text that does not carry the ID. applyRow()
                // does not catch this error, so it leaves applyCloudSyncChange() as an exception,
                // not as a quarantined result.
                throw FormatError(QStringLiteral("Cloud patient national ID is invalid."));
            }
        }
    }
    if (type.contains(QLatin1String("bill"))) {
        const struct {
            const char* from;
            const char* to;
        } renames[] = {{"invoice_no", "invoiceNo"},         {"payment_mode", "paymentMode"},
                       {"transaction_id", "transactionId"}, {"consulting_doctor", "consultingDoctor"},
                       {"referred_by", "referredBy"},       {"patient_id", "patientId"},
                       {"patient_name", "patientName"},     {"patient_phone", "patientPhone"},
                       {"is_seen", "isSeen"},               {"patient_age", "patientAge"},
                       {"patient_gender", "patientGender"}, {"created_by", "createdBy"}};
        for (const auto& r : renames) {
            const QString from = QString::fromLatin1(r.from);
            if (!out.contains(from))
                continue;
            // Copied before the removal, which would otherwise take the value away with its old
            // name.
            JsonValue v = out.value(from);
            if (from == QLatin1String("is_seen"))
                v = (v.isBool() && v.toBool()) ? 1 : 0;
            out.remove(from);
            out.insert(QString::fromLatin1(r.to), v);
        }
        // Has to follow the renames: a cloud row brings patient_age, which is found under
        // patientAge only after the loop.
        if (out.contains(QStringLiteral("patientAge")))
            out.insert(QStringLiteral("patientAge"),
                       SyncPayloadContracts::canonicalAge(SyncStoredValue(out.value(QStringLiteral("patientAge")))));
    }
    // The content is kept only for a document that the mapper recognises as text; for any other
    // the row travels without it.
    if (type.contains(QLatin1String("document")) && !CloudPayloadMapper::isTextDocumentPayload(row))
        out.remove(QStringLiteral("file_content"));
    return out;
}

void LocalDbLegacyCloudChange::quarantineSetting(const QString& code, const JsonObject& row, const QString& sourceRef,
                                                 const LocalDbReadBinding& binding)
{
    _service.inboundApply().recordInboundQuarantine(code, stableId(row), std::nullopt, sourceRef, kTransport, binding);
    // This method never returns normally. Its callers have no return after it and rely on the
    // throw, for instance so that a time that failed to parse is not used further down.
    throw StateError(kBlocked);
}

std::optional<SyncApplyResult> LocalDbLegacyCloudChange::applyLegacyCloudSharedSetting(const JsonObject& row,
                                                                                      const LocalDbReadBinding& binding)
{
    // A stale binding blocks the setting before anything is read or recorded, so no quarantine row
    // lands in a database the change was not meant for.
    if (!_service.isReadBindingCurrent(binding))
        throw StateError(kBlocked);
    const QString key = row.value(QStringLiteral("key")).toString();
    // No result means that this is not a shared setting. applyCloudSyncChange() reports that as
    // unhandled, and nothing is written.
    if (key.isEmpty() || !SyncSharedSettingKeys::isShared(key))
        return std::nullopt;
    // Worked out before the checks below, because each refusal records it.
    const QString sourceRef = legacyCloudSettingSourceRef(key, row);
    const bool deleted = isDeletedRow(row);
    if (deleted && isMessagingKey(key))
        quarantineSetting(QStringLiteral("messaging_opt_out_cloud_delete_rejected"), row, sourceRef, binding);
    const JsonValue& value = row.value(QStringLiteral("value"));
    if (isMessagingKey(key) && !value.isString())
        quarantineSetting(kUnreadable, row, sourceRef, binding);
    Instant updatedAt;
    try {
        updatedAt = SyncLegacyTimestamp::parseUtc(row.value(QStringLiteral("updated_at")), SyncEpochUnit::rejectNumeric);
    } catch (const FormatError&) {
        // Throws, so updatedAt is never used unset after this block.
        quarantineSetting(kUnreadable, row, sourceRef, binding);
    }
    // A negative time parses but is refused here, before it can enter the version or the event id.
    if (updatedAt.micros() < 0)
        quarantineSetting(kUnreadable, row, sourceRef, binding);

    const auto lifecycle = _service.syncLifecycle().currentSyncBootstrapLifecycle(true);
    // The lifecycle must belong to the binding's tenant and still be the current one after it was
    // fetched. A mismatch says nothing against the row, so it throws without a quarantine row and
    // the same row can be tried again.
    if (lifecycle->tenantNamespace() != binding.tenantNamespace() || _service.syncLifecycle().current() != lifecycle)
        throw StateError(kBlocked);

    const JsonValue* version = row.find(QStringLiteral("version"));
    // Only a missing or null version is replaced by the derived one. A version that is present but
    // malformed, such as "012", becomes -1 and is quarantined below instead of being quietly
    // replaced.
    const std::int64_t logical = version && !version->isNull() ? explicitCounter(*version)
                                                               : legacyCloudLogicalVersion(key, updatedAt, row);
    if (logical < 0)
        quarantineSetting(kUnreadable, row, sourceRef, binding);

    const SyncAction action = deleted ? SyncAction::delete_ : SyncAction::upsert;
    JsonObject payload;
    try {
        // A deletion carries its time and key but no value. An upsert carries the key and the
        // value as text.
        payload = deleted ? SyncPayloadContracts::encodeDelete(SyncLegacyTimestamp::canonicalUtcRendering(updatedAt), key,
                                                               SyncEntityType::sharedSetting, std::nullopt, 2)
                          : SyncPayloadContracts::encodeUpsert(
                                SyncEntityType::sharedSetting,
                                SyncStoredRow{{QStringLiteral("key"), key},
                                              {QStringLiteral("value"), value.isString() ? *value.stringPtr() : QString()}},
                                2);
    } catch (const FormatError&) {
        quarantineSetting(kUnreadable, row, sourceRef, binding);
    }
    const SyncVersion v(updatedAt.micros(), logical, kSource);
    const QString tenant = binding.tenantNamespace();
    // The id comes from the action, source, key, type, tenant and version, so pulling an unchanged
    // row again yields the same id and the apply can recognise a duplicate.
    const QString eventId =
        SyncEventStore::eventIdFor(action, kSource, key, SyncEntityType::sharedSetting, tenant, v);
    // The 2 is the same number that was given to the encoders above; payload and record have to
    // agree on it.
    const SyncEventRecord record(eventId, SyncEntityType::sharedSetting, key, action, v, kSource, 2, payload);

    LocalDbService* service = &_service;
    // Runs inside the transaction of the apply. What it needs is captured by value, apart from the
    // service, which is held by pointer and has to outlive the call.
    const auto terminal = [service, binding, eventId, tenant, sourceRef](Database& tx, const SyncApplyResult& result) {
        if (result.outcome() == SyncApplyOutcome::quarantined) {
            // Written in the same transaction as the refusal, so the quarantine row and the
            // outcome are committed together.
            SyncInboundQuarantine::record(tx, result.errorCode(), eventId, service->clock().now(), result.payloadHash(),
                                          tenant, sourceRef, kTransport);
            return;
        }
        // Checked again inside the transaction, since the database may have been rebound after the
        // checks above. The throw rolls the applied setting back.
        if (!service->commitPath().isReadBindingCurrentInTransaction(binding, tx))
            throw StateError(QStringLiteral("legacy_cloud_setting_database_rebound"));
    };
    const SyncApplyResult result = _service.inboundApply().applySyncEvent(record, terminal, binding);
    // The terminal write has already recorded the quarantine row, so this only throws; calling
    // quarantineSetting() here would record it a second time.
    if (result.outcome() == SyncApplyOutcome::quarantined)
        throw StateError(kBlocked);
    return result;
}

SyncApplyResult LocalDbLegacyCloudChange::applyCloudSyncChange(const JsonObject& change,
                                                               const std::optional<LocalDbReadBinding>& given)
{
    // A caller that pulls several changes can pass the binding it started with. Without one, the
    // change goes to the database that is open now.
    const std::optional<LocalDbReadBinding> binding = given ? given : _service.captureReadBinding();
    if (!binding)
        return SyncApplyResult::quarantined(QStringLiteral("cloud_sync_database_unavailable"));
    const JsonValue& typeValue = change.value(QStringLiteral("type"));
    const JsonValue& data = change.value(QStringLiteral("data"));
    const QString type = typeValue.isString() ? *typeValue.stringPtr() : QString();
    // Settings need this exact type, while the other kinds are matched by substring: "upsert_bill"
    // is handled, "upsert_setting" is not.
    if (type == QLatin1String("setting")) {
        if (!data.isObject())
            return SyncApplyResult::quarantined(kUnhandled);
        const auto result = applyLegacyCloudSharedSetting(data.toObject(), *binding);
        // The apply has finished by now, so this undoes nothing; it keeps the caller from going on
        // as though it were still on the same database.
        if (!_service.isReadBindingCurrent(*binding))
            throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);
        return result ? *result : SyncApplyResult::quarantined(kUnhandled);
    }
    const QString kind = kindOf(type);
    if (type.isEmpty() || !data.isObject() || kind.isEmpty())
        return SyncApplyResult::quarantined(kUnhandled);
    return applyRow(kind, data.toObject(), *binding);
}

SyncApplyResult LocalDbLegacyCloudChange::applyRow(const QString& kind, const JsonObject& row,
                                                   const LocalDbReadBinding& binding)
{
    // The kind is passed and not the change's own type, so just one kind's mapping runs even if
    // the type held several of the words.
    JsonObject mapped = mapCloudToLocal(kind, row);
    const bool deleted = isDeletedRow(row);
    // The column that identifies the row locally. Appointments, bills and documents use id itself.
    const QString keyColumn = kind == QLatin1String("patient")       ? QStringLiteral("patient_number")
                              : kind == QLatin1String("rating")      ? QStringLiteral("patient_id")
                              : kind == QLatin1String("message_log") ? QStringLiteral("sync_id")
                                                                     : QStringLiteral("id");
    // A message log row without a sync_id is identified by its cloud id, turned into text: 42
    // becomes "42".
    if (keyColumn == QLatin1String("sync_id") && mapped.value(keyColumn).isNull())
        mapped.insert(keyColumn, JsonValue(trimmedText(row.value(QStringLiteral("id")))));
    // Without a key there is no entity to apply to, so the row is returned as unhandled and no
    // quarantine row is written.
    if (trimmedText(mapped.value(keyColumn)).isEmpty())
        return SyncApplyResult::quarantined(kUnhandled);
    // For kinds with another key, the cloud's own id is dropped so that it does not travel on in
    // the payload.
    if (keyColumn != QLatin1String("id"))
        mapped.remove(QStringLiteral("id"));
    // A deletion flagged without its own time is dated by the row's last change, which every
    // device reads alike.
    if (deleted && trimmedText(mapped.value(QStringLiteral("deleted_at"))).isEmpty())
        mapped.insert(QStringLiteral("deleted_at"), mapped.value(QStringLiteral("updated_at")));

    const SyncTenantBinding tenants = _service.commitPath().loadAuthenticatedSyncTenantBinding();
    AuthenticatedSyncContext::Fields fields;
    fields.transport = SyncTransport::drive;
    fields.primaryTenantNamespace = binding.tenantNamespace();
    fields.acceptedTenantNamespaces = tenants.acceptedTenantNamespaces;
    fields.sourceReference = kSource;
    fields.legacyEpochUnit = SyncEpochUnit::rejectNumeric;
    fields.admissionRegistry = std::make_shared<NoPeers>();
    const AuthenticatedSyncContext context(std::move(fields));
    // The service owns the clock, so the shared pointer gets a deleter that does nothing; an
    // ordinary one would delete the clock when the adapter goes away. The adapter lives only as
    // long as this call.
    const DefaultSyncInboundAdapter adapter(std::shared_ptr<const Clock>(&_service.clock(), [](const Clock*) {}),
                                            ClinicalResourceSupport::dentalSupportTable());
    // Built from the kind and the deletion flags, not from the change's type: a bill with
    // is_deleted true becomes "delete_bill" whatever verb the type had.
    const QString messageType = (deleted ? QStringLiteral("delete_") : QStringLiteral("upsert_")) + kind;
    const SyncInboundPreparation prepared = adapter.prepareLegacy(context, messageType, mapped);
    if (const auto* refused = std::get_if<QuarantinedSyncEvent>(&prepared)) {
        // The adapter refused the row before there was an event to apply, so no terminal write
        // will run and the quarantine row has to be recorded here.
        _service.inboundApply().recordInboundQuarantine(refused->code, refused->eventId, refused->payloadHash, kSource,
                                                        kTransport, binding);
        return SyncApplyResult::quarantined(refused->code, refused->payloadHash);
    }
    const auto& event = std::get<PreparedSyncEvent>(prepared);
    LocalDbService* service = &_service;
    // If the apply refuses the event, this writer stores the quarantine row within its
    // transaction. It receives the clock as a function, not a time fixed beforehand.
    const auto terminal = SyncInboundQuarantine::writer(event.record.id(), binding.tenantNamespace(), kSource, kTransport,
                                                        [service] { return service->clock().now(); });
    // The adapter chooses the policy for the event; leaving it out would fall back to versioned,
    // which is what the settings path uses.
    return _service.inboundApply().applySyncEvent(event.record, terminal, binding, event.policy);
}

void LocalDbLegacyCloudChange::listenForCloudSyncChanges()
{
    AppEventBus* bus = _service.eventBus();
    if (!bus)
        return;
    // The handler holds this object by pointer, so the object has to outlive the subscription kept
    // in _changes. It passes no binding, so each change goes to the database open when it arrives,
    // and its result is dropped.
    _changes = bus->on(QStringLiteral("cloud_sync_change"), [this](const JsonObject& payload) {
        try {
            (void)applyCloudSyncChange(payload);
        } catch (const std::exception&) {
            // Ignored, as the change's sender never waits for it.
        }
    });
}
