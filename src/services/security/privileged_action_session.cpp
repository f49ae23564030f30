/*
 * Builds a session whose expiry is set once, 900 seconds after opening, and moves the MAC key into
 * it.
 */
#include "services/security/privileged_action_session.h"

PrivilegedActionSession::PrivilegedActionSession(QString sessionId, Instant openedAt, SecureBuffer macKey,
                                                 QString keySeal)
    : _sessionId(std::move(sessionId)), _openedAt(openedAt), _expiresAt(openedAt.plusSeconds(kLifetimeSeconds)),
      _macKey(std::move(macKey)), _keySeal(std::move(keySeal))
{
}
