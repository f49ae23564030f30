#pragma once

#include "runtime/halvyra_error.h"

// The sync admission roster refused the authority floor store of a newly opened clinic
// database; the open throws it with "configure_or_rebind_rejected".
class SyncAdmissionAuthorityFloorBindingException : public HalvyraError {
public:
    explicit SyncAdmissionAuthorityFloorBindingException(QString code)
        : HalvyraError(QStringLiteral("SyncAdmissionAuthorityFloorBindingException: ") + code), _code(std::move(code))
    {
    }
    const char* typeName() const noexcept override { return "SyncAdmissionAuthorityFloorBindingException"; }
    const QString& bindingCode() const noexcept { return _code; }

private:
    QString _code;
};
