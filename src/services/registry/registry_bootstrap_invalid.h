#pragma once

#include "runtime/enum_names.h"
#include "runtime/halvyra_error.h"

// The first-administrator bootstrap was refused before the call. reason() says why; the message
// is its code: "bootstrap_code", "device_binding", "device_proof", "device_keys", "preparation".
class RegistryBootstrapInvalid : public HalvyraError {
public:
    enum class Reason { bootstrapCode, deviceBinding, deviceProof, deviceKeys, preparation };

    explicit RegistryBootstrapInvalid(Reason reason) : HalvyraError(kReasons.name(reason)), _reason(reason) {}
    const char* typeName() const noexcept override { return "RegistryBootstrapInvalid"; }
    Reason reason() const noexcept { return _reason; }

private:
    static constexpr EnumNames<Reason, 5> kReasons{
        std::array<QStringView, 5>{u"bootstrap_code", u"device_binding", u"device_proof", u"device_keys", u"preparation"}};
    Reason _reason;
};
