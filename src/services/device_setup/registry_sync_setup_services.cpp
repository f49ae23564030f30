/*
 * Forwards the setup flow's requests to the parts it was given: settings and standing to the
 * device, sign-in to the Google coordinator, enrolment and recovery to the setup coordinator. It
 * keeps no state besides those parts. `device` is used without a check and so must be set, while
 * the other pointers are tested on each call.
 */
#include "services/device_setup/registry_sync_setup_services.h"

#include "services/access_gate/access_gate_environment.h"
#include "services/registry/registry_auth_unavailable.h"
#include "services/registry/registry_google_auth_coordinator.h"
#include "services/registry/registry_google_session_required.h"
#include "services/registry/registry_setup_coordinator.h"
#include "services/registry/registry_setup_unavailable.h"
#include "services/registry/require_google_registry_session.h"
#include "services/registry/supabase_auth_client.h"
#include "services/security/device_key_custody_report.h"

RegistrySyncSetupServices::RegistrySyncSetupServices(Parts parts) : _parts(std::move(parts)) {}

// A flag handed in separately from `setup`, so true here does not promise that requireSetup() will
// succeed.
bool RegistrySyncSetupServices::registryConfigured() { return _parts.registryConfigured; }

std::optional<QString> RegistrySyncSetupServices::getSetting(const QString& key) { return _parts.device->getSetting(key); }

void RegistrySyncSetupServices::saveSetting(const QString& key, const QString& value) { _parts.device->saveSetting(key, value); }

void RegistrySyncSetupServices::setAuthorized(bool authorized) { _parts.device->setAuthorized(authorized); }

void RegistrySyncSetupServices::setAdmin(bool admin) { _parts.device->setAdmin(admin); }

void RegistrySyncSetupServices::upsertAuthorizedDevice(const QString& deviceId, const QString& name, const QString& status,
                                                       bool isAdmin)
{
    _parts.device->upsertOwnDevice(deviceId, name, status, isAdmin);
}

bool RegistrySyncSetupServices::bindTenantNamespace(const RegistrySession& session)
{
    return _parts.device->bindTenantNamespace(session);
}

// Reads the custody report directly and depends on none of the parts.
DeviceKeyCustody RegistrySyncSetupServices::keyCustody() { return DeviceKeyCustodyReport::read(); }

// The sign-in's result is dropped; the caller learns of a failure only through an exception.
void RegistrySyncSetupServices::signInForRegistry()
{
    if (!_parts.googleAuth)
        throw RegistryAuthUnavailable(RegistryAuthUnavailable::notConfiguredMessage());
    (void)_parts.googleAuth->signInForRegistryAndDrive(false);
}

void RegistrySyncSetupServices::signOutGoogle()
{
    if (!_parts.googleAuth)
        throw RegistryAuthUnavailable(RegistryAuthUnavailable::notConfiguredMessage());
    _parts.googleAuth->signOut();
}

void RegistrySyncSetupServices::requireGoogleRegistrySession()
{
    // The leading `::` in the call below is needed: this member has the same name as the free
    // function and would hide it.
    if (!_parts.authClient)
        throw RegistryGoogleSessionRequired();
    (void)::requireGoogleRegistrySession(*_parts.authClient);
}

// The single place where a missing coordinator becomes an exception. Methods that can give a
// meaningful answer without one test `_parts.setup` themselves.
RegistrySetupCoordinator& RegistrySyncSetupServices::requireSetup() const
{
    if (!_parts.setup)
        throw RegistrySetupUnavailable(QStringLiteral("not_configured"));
    return *_parts.setup;
}

RegistrySession RegistrySyncSetupServices::refreshAuthorizedSession() { return requireSetup().refreshAuthorizedSession(); }

RegistryEnrollmentResult RegistrySyncSetupServices::beginEnrollment(const QString& deviceName, const QString& joinCode)
{
    // The platform is fixed here; the setup screen does not choose it.
    return requireSetup().beginEnrollment(deviceName, joinCode, RegistryDevicePlatform::windows);
}

RegistrySetupAttempt RegistrySyncSetupServices::authorizeEnrollment(const RegistryEnrollmentResult& result,
                                                                    const QString& bootstrapCode)
{
    return requireSetup().authorizeEnrollment(result, bootstrapCode);
}

void RegistrySyncSetupServices::submitEnrollmentProof() { requireSetup().submitEnrollmentProof(); }

// No coordinator means no known offset, which is an ordinary answer and not a failure.
std::optional<std::chrono::microseconds> RegistrySyncSetupServices::registryClockOffset()
{
    return _parts.setup ? _parts.setup->registryClockOffset() : std::nullopt;
}

void RegistrySyncSetupServices::releaseDeviceBinding() { requireSetup().releaseDeviceBinding(); }

// Answers false without a coordinator, so it can be asked before prepareEmergencyRecovery, which
// would throw then.
bool RegistrySyncSetupServices::emergencyRecoveryWired() { return _parts.setup && _parts.setup->isEmergencyRecoveryWired(); }

RegistryEmergencyRecoveryPreparation RegistrySyncSetupServices::prepareEmergencyRecovery(const QString& emergencyCode)
{
    return requireSetup().prepareEmergencyRecovery(emergencyCode);
}
