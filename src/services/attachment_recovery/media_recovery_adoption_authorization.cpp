/*
 * Redeems a stored grant for one adoption; the guard is held by reference and must outlive this
 * object.
 */
#include "services/attachment_recovery/media_recovery_adoption_authorization.h"

#include "services/attachment_recovery/media_recovery_adoption_intent.h"
#include "services/security/privileged_action_guard.h"

MediaRecoveryAdoptionAuthorization::MediaRecoveryAdoptionAuthorization(PrivilegedActionGuard& guard,
                                                                       PrivilegedActionGrant grant)
    : _guard(guard), _grant(std::move(grant))
{
}

void MediaRecoveryAdoptionAuthorization::consume(const MediaRecoveryAdoptionIntent& intent) const
{
    // The digest is computed now, so it must still equal the authorized one.
    _guard.consume(_grant, HighRiskActionKind::adoptRecoveredMedia, intent.digest());
}
