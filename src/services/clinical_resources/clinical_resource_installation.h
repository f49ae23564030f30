#pragma once

class LocalDbInstallerRegistry;
struct LocalDbHooks;

// What the clinical resources put into the rest of the system at start-up, before the
// database opens: their three schema installers (the registry's clinical resource slots) and
// the extension decoder that the sync payload contracts call.
class ClinicalResourceInstallation {
public:
    static void installInto(LocalDbInstallerRegistry& registry);
    // The settings store's test of a capability receipt value (signed key, canonical receipt).
    static void configureHooks(LocalDbHooks& hooks);
};
