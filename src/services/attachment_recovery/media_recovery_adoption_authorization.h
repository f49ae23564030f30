#pragma once

#include "services/security/privileged_action_grant.h"

class PrivilegedActionGuard;
struct MediaRecoveryAdoptionIntent;

// One presence grant for one adoption. `consume` redeems it for adoptRecoveredMedia and the
// intent's digest: it fails (PrivilegedActionDenied "grant_invalid") unless the grant is
// unexpired, not yet redeemed and made for exactly that kind and digest.
class MediaRecoveryAdoptionAuthorization {
public:
    MediaRecoveryAdoptionAuthorization(PrivilegedActionGuard& guard, PrivilegedActionGrant grant);

    void consume(const MediaRecoveryAdoptionIntent& intent) const;

private:
    PrivilegedActionGuard& _guard;
    PrivilegedActionGrant _grant;
};
