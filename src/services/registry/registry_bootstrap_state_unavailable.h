#pragma once

#include "runtime/enum_names.h"
#include "runtime/halvyra_error.h"

// The stored first-device preparation cannot be used. reason() says why; the message is its
// code: "conflicting_preparation", "malformed", "invalid_preparation", "storage".
class RegistryBootstrapStateUnavailable : public HalvyraError {
public:
    enum class Reason { conflictingPreparation, malformed, invalidPreparation, storage };

    explicit RegistryBootstrapStateUnavailable(Reason reason) : HalvyraError(kReasons.name(reason)), _reason(reason) {}
    const char* typeName() const noexcept override { return "RegistryBootstrapStateUnavailable"; }
    Reason reason() const noexcept { return _reason; }

private:
    static constexpr EnumNames<Reason, 4> kReasons{
        std::array<QStringView, 4>{u"conflicting_preparation", u"malformed", u"invalid_preparation", u"storage"}};
    Reason _reason;
};
