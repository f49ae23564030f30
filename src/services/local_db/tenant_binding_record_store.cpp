/*
 * Keeps one binding record in a secure-storage entry with a copy in memory, under a mutex that
 * stays held during the storage calls. A read fills the copy; a write or removal drops it first
 * and sets it again only once storage has accepted the change. After a throw the next read
 * therefore goes back to storage.
 */
#include "services/local_db/tenant_binding_record_store.h"

#include "runtime/state_error.h"
#include "services/local_db/secure_setting_storage.h"
#include "services/security/crypto_primitives.h"
#include "services/sensitive_memory_cache_registry.h"

const QString TenantBindingRecordStore::kEntryKey = QStringLiteral("local_tenant_binding_v1");

TenantBindingRecordStore::TenantBindingRecordStore(SecureSettingStorage& secure) : _secure(secure)
{
    SensitiveMemoryCacheRegistry::registerClearer(this, [this] { forget(); });
}

TenantBindingRecordStore::~TenantBindingRecordStore() { SensitiveMemoryCacheRegistry::unregisterClearer(this); }

void TenantBindingRecordStore::forget()
{
    QMutexLocker lock(&_mutex);
    // _cached tells known absence from not yet read: true with an empty _record means that storage
    // held no entry.
    _cached = false;
    _record.reset();
}

std::optional<TenantBindingRecord> TenantBindingRecordStore::read()
{
    QMutexLocker lock(&_mutex);
    if (_cached)
        return _record;
    auto bytes = _secure.readSecret(kEntryKey);
    if (!bytes) {
        _record.reset();
    } else {
        auto record = TenantBindingRecord::decode(bytes->view());
        // Thrown before _cached is set, so malformed bytes are decoded and refused again on the
        // next read.
        if (!record)
            throw StateError(QStringLiteral("tenant_binding_record_malformed"));
        _record = std::move(record);
    }
    _cached = true;
    return _record;
}

void TenantBindingRecordStore::write(const TenantBindingRecord& record)
{
    QMutexLocker lock(&_mutex);
    _cached = false;
    _record.reset();
    // The encoded JSON holds the clinic code in plain text, so this buffer is wiped on success and
    // on failure.
    QByteArray bytes = record.encode();
    try {
        _secure.writeValueVerified(kEntryKey, bytes);
    } catch (...) {
        SecureBuffer::wipe(bytes);
        throw;
    }
    SecureBuffer::wipe(bytes);
    _record = record;
    _cached = true;
}

void TenantBindingRecordStore::remove()
{
    QMutexLocker lock(&_mutex);
    _cached = false;
    _record.reset();
    _secure.writeValueVerified(kEntryKey, QByteArrayView());
    _cached = true;
}

QString TenantBindingRecordStore::legacyTenantFingerprint(const QString& trimmedLegacyClinicKey) const
{
    const QByteArray input = QByteArrayLiteral("tessaro-local-tenant-v1:") + trimmedLegacyClinicKey.toUtf8();
    return QString::fromLatin1(CryptoPrimitives::sha256(input).toHex());
}
