#pragma once

class LocalDbInstallerRegistry;

// What the clinical resources put into the rest of the system at start-up, before the
// database opens: their three schema installers (the registry's clinical resource slots) and
// the extension decoder that the sync payload contracts call.
class ClinicalResourceInstallation {
public:
    static void installInto(LocalDbInstallerRegistry& registry);
};
