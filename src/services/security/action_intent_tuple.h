#pragma once

#include "services/security/action_intent_wire_kind.h"

#include <QByteArray>
#include <QString>
#include <cstdint>

struct ActionAuthorizationRequest;

// This device's own description of a planned administrator action: clinic, epoch, kind,
// target, the revision it expects, the post-mutation digest, its event id and the device.
// The constructor checks, in this order (FormatError): clinic id, then device id
// "expected canonical UUID"; event id "expected canonical event ID"; target type, then
// target id "expected canonical action text"; epoch (1..2^53-1) and revision (0..2^53-1)
// "integer outside protocol range"; digest "post-mutation digest must be 32 bytes".
class ActionIntentTuple {
public:
    ActionIntentTuple(QString clinicId, std::int64_t epoch, ActionIntentWireKind kind, QString targetType,
                      QString targetId, std::int64_t preconditionRevision, QByteArrayView postMutationDigest,
                      QString eventId, QString deviceId);

    // The request's kind mapped to the wire kind of the same name (FormatError "Recovery
    // adoption authorization is local-only." for adoptRecoveredMedia), its idempotency key as
    // the event id.
    static ActionIntentTuple fromAuthorizationRequest(const ActionAuthorizationRequest& request, const QString& clinicId,
                                                      const QString& deviceId, std::int64_t epoch);

    // 1..512 characters, no surrounding white space, nothing below U+0020 and no U+007F.
    static bool isCanonicalActionText(const QString& text);

    const QString& clinicId() const noexcept { return _clinicId; }
    std::int64_t epoch() const noexcept { return _epoch; }
    ActionIntentWireKind kind() const noexcept { return _kind; }
    const QString& targetType() const noexcept { return _targetType; }
    const QString& targetId() const noexcept { return _targetId; }
    std::int64_t preconditionRevision() const noexcept { return _revision; }
    const QByteArray& postMutationDigest() const noexcept { return _digest; }
    const QString& eventId() const noexcept { return _eventId; }
    const QString& deviceId() const noexcept { return _deviceId; }

private:
    QString _clinicId;
    std::int64_t _epoch;
    ActionIntentWireKind _kind;
    QString _targetType;
    QString _targetId;
    std::int64_t _revision;
    QByteArray _digest;
    QString _eventId;
    QString _deviceId;
};
