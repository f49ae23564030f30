/*
 * Forwards each step of the account move to a callable or service supplied in Sources, keeping no
 * state of its own between steps. The pending id from prepareRebind is returned to the caller, who
 * passes it back to claimRebind.
 */
#include "screens/settings/registry_account_move_port.h"

#include "runtime/state_error.h"
#include "services/registry/default_registry_drive_rebind_coordinator.h"
#include "services/registry/registry_administration_services.h"

namespace {
[[noreturn]] void unavailable() { throw StateError(QStringLiteral("registry_runtime_unavailable")); }
}  // namespace

RegistryAccountMovePort::RegistryAccountMovePort(Sources sources) : _sources(std::move(sources)) {}

std::shared_ptr<RegistryAdministrationServices> RegistryAccountMovePort::administration() const
{
    // The services and their rebind coordinator are both checked here, so prepareRebind and
    // claimRebind can dereference them directly.
    std::shared_ptr<RegistryAdministrationServices> a = _sources.administration ? _sources.administration() : nullptr;
    if (!a || !a->rebind)
        unavailable();
    return a;
}

SettingsAccountMove::Prepared RegistryAccountMovePort::prepareRebind(const QString& email)
{
    // The temporary shared pointer lives until the statement ends, keeping the services alive
    // during the call.
    const DriveRebindPreparation p = administration()->rebind->prepareRebind(email);
    return {p.pendingId, p.expectedEmail, p.expiresAt};
}

void RegistryAccountMovePort::signOut()
{
    if (!_sources.signOut)
        unavailable();
    _sources.signOut();
}

void RegistryAccountMovePort::signInForRegistryAndDrive()
{
    if (!_sources.signIn)
        unavailable();
    _sources.signIn();
}

QString RegistryAccountMovePort::claimRebind(const QString& pendingId)
{
    return administration()->rebind->claimRebind(pendingId).googleDisplayEmail;
}

// An absent consent callable means false, not an exception.
bool RegistryAccountMovePort::ensureDriveConsent() { return _sources.driveConsent ? _sources.driveConsent() : false; }
