#pragma once

#include "services/registry/registry_session.h"

#include <QString>
#include <functional>
#include <memory>

class DefaultActionAuthorizationGateway;
class DefaultRegistryActionBindingFactory;
class DefaultRegistryDeviceService;
class DefaultRegistryLifecycleCoordinator;

// An administrator's changes to another device on the registry: begin its revocation, or make
// it an administrator. Each checks the target (RegistryAuthorizationMismatch
// "target_device_id"), draws an operation id ("operation_id"), binds the request to its server
// arguments, requires this device to be an authorized administrator ("device_admin_authority";
// revoking itself: "self_revocation"), runs the action ceremony with the registry call inside
// it ("sealed_authorization"), and checks that the registry's new view of this device changed
// exactly as it must ("revocation_result", "device_admin_result"). Synchronous; no state.
class DefaultRegistryDeviceAdminCoordinator {
public:
    DefaultRegistryDeviceAdminCoordinator(std::shared_ptr<DefaultRegistryActionBindingFactory> bindings,
                                          std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle,
                                          std::shared_ptr<DefaultActionAuthorizationGateway> gateway,
                                          std::shared_ptr<DefaultRegistryDeviceService> devices,
                                          std::function<QString()> uuids);

    RegistrySession revokeDevice(const QString& targetDeviceId);
    RegistrySession setDeviceAdmin(bool isAdmin, const QString& targetDeviceId);

private:
    std::shared_ptr<DefaultRegistryActionBindingFactory> _bindings;
    std::shared_ptr<DefaultRegistryLifecycleCoordinator> _lifecycle;
    std::shared_ptr<DefaultActionAuthorizationGateway> _gateway;
    std::shared_ptr<DefaultRegistryDeviceService> _devices;
    std::function<QString()> _uuids;
};
