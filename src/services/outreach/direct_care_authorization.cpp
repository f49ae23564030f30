/*
 * Wraps a phone in its canonical form, or gives nothing when that form comes out empty.
 */
#include "services/outreach/direct_care_authorization.h"

#include "services/phone_identity.h"

std::optional<DirectCareAuthorization> DirectCareAuthorization::forPhone(const QString& phone)
{
    QString canonical = PhoneIdentity::canonical(phone);
    if (canonical.isEmpty())
        return std::nullopt;
    return DirectCareAuthorization(std::move(canonical));
}
