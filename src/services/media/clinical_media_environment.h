#pragma once

#include <QString>
#include <cstdint>
#include <optional>

// What the sealed media store needs of the clinic database service, kept narrow so
// that the store can be exercised without a database: the clinic media key's
// secure setting, and the binding state that a media write checks around every
// step. LocalDbMediaEnvironment is the one over LocalDbService.
class ClinicalMediaEnvironment {
public:
    virtual ~ClinicalMediaEnvironment() = default;

    // The secure setting "clinical_media_key_v1" (standard base64 of 32 bytes), or
    // nullopt when none is stored. A failed read throws; it is never "absent".
    virtual std::optional<QString> readMediaKeyText() = 0;
    // Stores the setting; a persistence failure throws.
    virtual void storeMediaKeyText(const QString& base64) = 0;

    // The open handle is set and open, no open is in flight and no failed restore
    // awaits recovery.
    virtual bool admitsClinicalMediaMutations() = 0;
    virtual bool tenantBindingTransitionActive() = 0;
    virtual bool awaitsRestoreRecovery() = 0;
    // Identity of the open database handle (0 when none); compared, never used.
    virtual std::uintptr_t databaseHandleIdentity() = 0;
    virtual std::uint64_t readBindingGeneration() = 0;
};
