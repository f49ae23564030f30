#pragma once

#include "services/registry/drive_rebind_preparation.h"
#include "services/registry/registry_session.h"

#include <QString>
#include <functional>
#include <memory>

class Clock;
class DefaultActionAuthorizationGateway;
class DefaultRegistryActionBindingFactory;
class DefaultRegistryDeviceService;
class DefaultRegistryLifecycleCoordinator;

// The administrator's move of the clinic to another Google account, at the registry:
//  - `prepareRebind` trims and lower-cases the e-mail and binds it (FormatError "invalid rebind
//    email" before anything is asked), refreshes the session and requires this device to be an
//    administrator ("rebind_admin_required") and authorized ("rebind_device_state"), then runs
//    the action ceremony (`rebindDriveAccount`, the person's presence) with the registry's
//    prepare call inside it ("sealed_authorization"). The answer must be the next
//    authorization revision of the same clinic and device, with a pending id and an expiry
//    still ahead ("rebind_result");
//  - `claimRebind` (signed in as the new account) needs a canonical lower-case pending id
//    ("pending_id"), asks the registry to move the clinic, once more after any failure that is
//    not a registry denial, requires the answer to be this device, authorized ("claim_result"),
//    and then drops the held session and lease for the changed identity (the stop callbacks
//    run) before taking a fresh one (its failure is left to the next caller).
// RegistryAuthorizationMismatch carries the codes above. Synchronous; no state.
class DefaultRegistryDriveRebindCoordinator {
public:
    DefaultRegistryDriveRebindCoordinator(std::shared_ptr<DefaultRegistryActionBindingFactory> bindings,
                                          std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle,
                                          std::shared_ptr<DefaultActionAuthorizationGateway> gateway,
                                          std::shared_ptr<DefaultRegistryDeviceService> devices,
                                          std::function<QString()> uuids, const Clock& clock);

    DriveRebindPreparation prepareRebind(const QString& email);
    RegistrySession claimRebind(const QString& pendingId);

private:
    std::shared_ptr<DefaultRegistryActionBindingFactory> _bindings;
    std::shared_ptr<DefaultRegistryLifecycleCoordinator> _lifecycle;
    std::shared_ptr<DefaultActionAuthorizationGateway> _gateway;
    std::shared_ptr<DefaultRegistryDeviceService> _devices;
    std::function<QString()> _uuids;
    const Clock& _clock;
};
