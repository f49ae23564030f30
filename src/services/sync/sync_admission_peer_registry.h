#pragma once

#include "services/clinical_resources/clinical_resource_capability_verifier.h"

#include <QString>
#include <optional>

// The admission roster as the inbound adapter sees it: the verdict for the device an event
// names (none when admitted, else its refusal code; an empty roster admits every device and
// a device outside a non-empty one gives "admission_unknown_device"), and the peers' signing
// keys for capability receipts. Built by LAN sync from the current roster.
class SyncAdmissionPeerRegistry : public ClinicalResourceCapabilityRosterView {
public:
    virtual std::optional<QString> admit(const QString& deviceId) const = 0;
};
