#pragma once

#include <QString>
#include <QStringList>

// The registry's fixed set of error codes: a reply's error code outside it is
// malformed ("error.code"), one inside it is a refusal (RegistryAuthorizationDenied).
class RegistryRpcErrorCodes {
public:
    static bool contains(const QString& code);
    static const QStringList& all();

    // Refusals that mean this clinic account or device is out, not that the registry is unreachable.
    static constexpr const char* DeviceDenied = "registry_device_denied";
    static constexpr const char* ClinicAccountInactive = "registry_clinic_account_inactive";
};
