/*
 * Packs four optional settings into one versioned JSON object and reads them back. Encoding writes
 * every member, set or not, and decoding accepts only that exact shape, so the two must change
 * together. The setting keys double as the member names, which ties stored records to those
 * strings.
 */
#include "services/local_db/tenant_binding_record.h"

#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "runtime/json_writer.h"

const QString TenantBindingRecord::kClinicCode = QStringLiteral("clinic_code");
const QString TenantBindingRecord::kTenantNamespace = QStringLiteral("local_data_tenant_namespace");
const QString TenantBindingRecord::kTenantAliases = QStringLiteral("local_data_tenant_aliases_v1");
const QString TenantBindingRecord::kMediaStorageKeys = QStringLiteral("clinical_media_storage_keys_v1");

namespace {
const QString kVersion = QStringLiteral("version");

// An unset value becomes JSON null instead of being left out, which keeps the member count fixed
// for decoding.
JsonValue toJson(const std::optional<QString>& value) { return value ? JsonValue(*value) : JsonValue(); }

// The result tells whether the member is well formed, not whether it has a value: null succeeds
// and clears the output, while a missing member or another type fails.
bool readMember(const JsonObject& object, const QString& key, std::optional<QString>& out)
{
    const JsonValue* value = object.find(key);
    if (!value)
        return false;
    if (value->isNull()) {
        out.reset();
        return true;
    }
    if (!value->isString())
        return false;
    out = *value->stringPtr();
    return true;
}
}  // namespace

bool TenantBindingRecord::isTenantBindingKey(const QString& key)
{
    return key == kClinicCode || key == kTenantNamespace || key == kTenantAliases || key == kMediaStorageKeys;
}

std::optional<QString> TenantBindingRecord::valueFor(const QString& key) const
{
    if (key == kClinicCode)
        return clinicCode;
    if (key == kTenantNamespace)
        return tenantNamespace;
    if (key == kTenantAliases)
        return tenantAliases;
    if (key == kMediaStorageKeys)
        return mediaStorageKeys;
    // An unknown key gives the same empty result as a known but unset one; isTenantBindingKey
    // tells them apart.
    return std::nullopt;
}

QByteArray TenantBindingRecord::encode() const
{
    JsonObject object;
    object.insert(kVersion, JsonValue(1));
    object.insert(kClinicCode, toJson(clinicCode));
    object.insert(kTenantNamespace, toJson(tenantNamespace));
    object.insert(kTenantAliases, toJson(tenantAliases));
    object.insert(kMediaStorageKeys, toJson(mediaStorageKeys));
    return JsonWriter::write(JsonValue(object));
}

std::optional<TenantBindingRecord> TenantBindingRecord::decode(QByteArrayView bytes)
{
    const auto result = JsonReader::read(bytes, JsonReader::Options{4});
    if (!result.ok() || !result.value.isObject())
        return std::nullopt;
    const JsonObject& object = result.value.toObject();
    // Five is the version plus the four settings. With the lookups below this rules out extras: a
    // sixth member fails here, and a misnamed one among five fails its lookup.
    if (object.size() != 5)
        return std::nullopt;
    const JsonValue* version = object.find(kVersion);
    if (!version || !version->isInteger() || version->toInteger() != 1)
        return std::nullopt;
    // Filled locally, so a bad later member yields no record at all, not a half-filled one.
    TenantBindingRecord record;
    if (!readMember(object, kClinicCode, record.clinicCode) || !readMember(object, kTenantNamespace, record.tenantNamespace)
        || !readMember(object, kTenantAliases, record.tenantAliases)
        || !readMember(object, kMediaStorageKeys, record.mediaStorageKeys))
        return std::nullopt;
    return record;
}
