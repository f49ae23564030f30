#pragma once

#include "services/registry/registry_setup_unavailable.h"

// The access gate's own refusal of a registry session: the stored clinic or device id, the
// session's status or the tenant binding does not match it. A RegistrySetupUnavailable whose
// code is "local_binding".
class AccessGateBindingRefused : public RegistrySetupUnavailable {
public:
    AccessGateBindingRefused() : RegistrySetupUnavailable(QStringLiteral("local_binding")) {}
};
