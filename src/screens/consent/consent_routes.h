#pragma once

// "Open consent" of the patient record hub: the consent screen for the hub's patient, with a
// write-authority callback that follows the hub (ConsentWriteAuthority).
class ConsentRoutes {
public:
    ConsentRoutes() = delete;
    static void installLaunchers();
};
