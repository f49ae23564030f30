#pragma once

#include "runtime/instant.h"
#include "runtime/secure_buffer.h"
#include "services/security/high_risk_action_kind.h"

#include <QString>
#include <cstdint>

// Fifteen minutes of bill payment changes opened by one presence-confirmed grant. The
// session's MAC key (32 bytes, decoded from the opening grant's token) lives only here,
// in a wiping buffer; `keySeal` is that key sealed for later verification by the
// receipt key vault (never the key itself). Sequence numbers start at 1. Owned and
// mutated only by the guard, under its lock.
class PrivilegedActionSession {
public:
    static constexpr std::int64_t kLifetimeSeconds = 900;

    PrivilegedActionSession(QString sessionId, Instant openedAt, SecureBuffer macKey, QString keySeal);

    HighRiskActionKind kind() const noexcept { return HighRiskActionKind::changeExistingBillPayment; }
    const QString& sessionId() const noexcept { return _sessionId; }
    Instant openedAt() const noexcept { return _openedAt; }
    Instant expiresAt() const noexcept { return _expiresAt; }
    const SecureBuffer& macKey() const noexcept { return _macKey; }
    const QString& keySeal() const noexcept { return _keySeal; }
    std::int64_t sequence() const noexcept { return _sequence; }
    std::int64_t nextSequence() noexcept { return ++_sequence; }
    bool isLiveAt(Instant time) const noexcept { return time < _expiresAt; }

private:
    QString _sessionId;
    Instant _openedAt;
    Instant _expiresAt;
    SecureBuffer _macKey;
    QString _keySeal;
    std::int64_t _sequence = 0;
};
