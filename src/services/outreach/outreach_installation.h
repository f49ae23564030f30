#pragma once

class LocalDbInstallerRegistry;

// What the outreach records plug in at start-up: the access log's install and prune steps in
// the clinic database's open sequence, and the opt-out list codec that the sync payload
// checks bring every "messaging_opt_out_v1" value through.
class OutreachInstallation {
public:
    OutreachInstallation() = delete;
    static void installInto(LocalDbInstallerRegistry& registry);
};
