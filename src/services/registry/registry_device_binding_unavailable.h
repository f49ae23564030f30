#pragma once

#include "runtime/enum_names.h"
#include "runtime/halvyra_error.h"

// This installation's binding to its registry device cannot be used. reason() says why; the
// message is its code: "device_replaced" (bound to another registration), "storage", "malformed".
class RegistryDeviceBindingUnavailable : public HalvyraError {
public:
    enum class Reason { deviceReplaced, storage, malformed };

    explicit RegistryDeviceBindingUnavailable(Reason reason) : HalvyraError(kReasons.name(reason)), _reason(reason) {}
    const char* typeName() const noexcept override { return "RegistryDeviceBindingUnavailable"; }
    Reason reason() const noexcept { return _reason; }

private:
    static constexpr EnumNames<Reason, 3> kReasons{std::array<QStringView, 3>{u"device_replaced", u"storage", u"malformed"}};
    Reason _reason;
};
