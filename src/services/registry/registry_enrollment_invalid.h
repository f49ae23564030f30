#pragma once

#include "runtime/enum_names.h"
#include "runtime/halvyra_error.h"

// An enrollment could not be begun from what this device holds. reason() says why; the message
// is its code: "input", "installation_id", "device_proof", "device_keys", "platform".
class RegistryEnrollmentInvalid : public HalvyraError {
public:
    enum class Reason { input, installationId, deviceProof, deviceKeys, platform };

    explicit RegistryEnrollmentInvalid(Reason reason) : HalvyraError(kReasons.name(reason)), _reason(reason) {}
    const char* typeName() const noexcept override { return "RegistryEnrollmentInvalid"; }
    Reason reason() const noexcept { return _reason; }

private:
    static constexpr EnumNames<Reason, 5> kReasons{
        std::array<QStringView, 5>{u"input", u"installation_id", u"device_proof", u"device_keys", u"platform"}};
    Reason _reason;
};
