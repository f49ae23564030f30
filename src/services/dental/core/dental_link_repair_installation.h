#pragma once

class LocalDbInstallerRegistry;

// Puts the link repair tables' installers into the clinic database's open sequence.
class DentalLinkRepairInstallation {
public:
    DentalLinkRepairInstallation() = delete;
    static void installInto(LocalDbInstallerRegistry& registry);
};
