#pragma once

#include "runtime/enum_names.h"
#include "runtime/halvyra_error.h"

// This installation holds no usable registry credential. reason() says why: none for a device
// that never enrolled, else device replaced, malformed, installation identity mismatch or
// storage. The message is the reason's code ("device_replaced", "malformed",
// "installation_identity_mismatch", "storage"), or the class name when there is none; reasonCode()
// is the code alone, empty for none.
class RegistryCredentialUnavailable : public HalvyraError {
public:
    enum class Reason { notEnrolled, deviceReplaced, malformed, installationIdentityMismatch, storage };

    explicit RegistryCredentialUnavailable(Reason reason = Reason::notEnrolled)
        : HalvyraError(reason == Reason::notEnrolled ? QStringLiteral("RegistryCredentialUnavailable") : kReasons.name(reason)),
          _reason(reason)
    {
    }
    const char* typeName() const noexcept override { return "RegistryCredentialUnavailable"; }
    Reason reason() const noexcept { return _reason; }
    QString reasonCode() const { return kReasons.name(_reason); }

private:
    static constexpr EnumNames<Reason, 5> kReasons{
        std::array<QStringView, 5>{u"", u"device_replaced", u"malformed", u"installation_identity_mismatch", u"storage"}};
    Reason _reason;
};
