#pragma once

#include "services/local_db/tenant_binding_record.h"
#include "utils/legacy_tenant_fingerprint_source.h"

#include <QMutex>
#include <optional>

class SecureSettingStorage;

// Where the tenant binding record lives: one secure-storage entry of this device,
// "tessaro.local_tenant_binding_v1", read, written and deleted as one value. Secure storage
// keeps it beside the clinic code it holds (a secure setting) and out of the database file,
// so that neither the file nor a backup of it carries the clinic code, and a restored database
// is brought into line with this device's binding rather than bringing its own.
//
// The record is kept in memory after the first read (it is read on every tenant lookup, and a
// secure-storage call costs milliseconds); the memory copy is forgotten on every change and
// whenever the sensitive memory caches are cleared. A read that fails throws; a stored value
// that is not a record throws the StateError "tenant_binding_record_malformed": neither is
// ever taken for "no record", which would let older settings answer for the clinic.
//
// It also derives the legacy tenant fingerprint of an older clinic key: the lower-case hex
// SHA-256 of the UTF-8 bytes of "tessaro-local-tenant-v1:" followed by the trimmed key.
class TenantBindingRecordStore final : public LegacyTenantFingerprintSource {
public:
    static const QString kEntryKey;  // "local_tenant_binding_v1" (under the "tessaro." prefix)

    explicit TenantBindingRecordStore(SecureSettingStorage& secure);
    ~TenantBindingRecordStore() override;
    TenantBindingRecordStore(const TenantBindingRecordStore&) = delete;
    TenantBindingRecordStore& operator=(const TenantBindingRecordStore&) = delete;

    std::optional<TenantBindingRecord> read();
    // Verified writes (SecureSettingPersistenceException when secure storage fails them).
    void write(const TenantBindingRecord& record);
    void remove();

    QString legacyTenantFingerprint(const QString& trimmedLegacyClinicKey) const override;

private:
    void forget();

    SecureSettingStorage& _secure;
    QMutex _mutex;
    bool _cached = false;
    std::optional<TenantBindingRecord> _record;
};
