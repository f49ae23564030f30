#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"

#include <QString>
#include <QStringList>
#include <cstdint>

// This device's view of the registry, as "registry_v2_get_session" returns it
// (wire names in snake case; the tenant id is "license_id"). A status other than
// "authorized" is a valid session: whoever holds it decides what it means.
struct RegistrySession {
    QString clinicId;
    QString tenantId;
    QString deviceId;
    QString status;
    bool isAdmin = false;
    std::int64_t authorizationRevision = 0;
    std::int64_t keyEpoch = 0;
    std::int64_t authorizedDeviceCount = 0;
    std::int64_t pendingDeviceCount = 0;
    QString googleSubject;
    QString googleDisplayEmail;
    std::int64_t googleBindingGeneration = 0;
    Instant transportAuthorizedAt;
    Instant authorizationExpiresAt;

    bool isAuthorized() const { return status == QLatin1String("authorized"); }
    bool sameIdentity(const RegistrySession& other) const
    {
        return clinicId == other.clinicId && tenantId == other.tenantId && deviceId == other.deviceId
               && googleSubject == other.googleSubject;
    }

    static const QStringList& wireMembers();
    // The members of a decoded reply result; RegistrySessionInvalid "result.fields"
    // for a member of the wrong kind or out of range.
    static RegistrySession fromResult(const JsonObject& result);
};
