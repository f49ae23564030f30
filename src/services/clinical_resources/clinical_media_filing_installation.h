#pragma once

class LocalDbInstallerRegistry;

// What the clinical media filing intents plug into the clinic database's schema sequences:
// their table, created with a new file and with every upgrade.
class ClinicalMediaFilingInstallation {
public:
    static void installInto(LocalDbInstallerRegistry& registry);
};
