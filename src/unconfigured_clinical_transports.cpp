/*
 * Starting Drive always throws, while starting LAN runs the registry and lease checks and then at
 * most writes a log line.
 */
#include "unconfigured_clinical_transports.h"

#include "runtime/debug_log.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_authorization_unavailable.h"

UnconfiguredClinicalTransports::UnconfiguredClinicalTransports(LifecycleSource lifecycle, SettingReader settings)
    : _lifecycle(std::move(lifecycle)), _settings(std::move(settings))
{
}

void UnconfiguredClinicalTransports::initializeDrive()
{
    throw StateError(QStringLiteral("drive_sync_not_configured"));
}

void UnconfiguredClinicalTransports::initializeLan()
{
    // An empty source counts as no coordinator, since calling an empty std::function would throw
    // bad_function_call instead. This check and the lease come before the group is read, so they
    // can throw even when no clinic group is set.
    const std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle = _lifecycle ? _lifecycle() : nullptr;
    if (!lifecycle)
        throw RegistryAuthorizationUnavailable(QStringLiteral("the registry runtime was never configured at startup"));
    (void)lifecycle->requireFreshTransportLease();
    const std::optional<QString> group = _settings ? _settings(QStringLiteral("clinic_group_id")) : std::nullopt;
    if (!group || TextUtils::trim(*group).isEmpty())
        return;
    HV_DEBUG("[LAN] ", QStringLiteral("LAN startup unavailable; local work remains available. (lan_sync_not_configured)"));
}
