#pragma once

class LocalDbInstallerRegistry;

// What the clinical media store plugs into the clinic database's schema sequences: the table
// of this device's own media publications (its registry slot runs first in the sync schema's
// install, at create, upgrade and every open).
class ClinicalMediaInstallation {
public:
    static void installInto(LocalDbInstallerRegistry& registry);
};
