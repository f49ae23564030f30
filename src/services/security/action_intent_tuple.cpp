/*
 * Holds the validated fields that describe one action to be authorised. The constructor takes
 * ownership of the values first and then checks the stored members, throwing on the first bad
 * group. A request converted by fromAuthorizationRequest() passes through the same constructor and
 * so meets the same rules.
 */
#include "services/security/action_intent_tuple.h"

#include "runtime/format_error.h"
#include "services/security/action_authorization_request.h"

#include <QRegularExpression>

namespace {
constexpr std::int64_t kMaximumInteger = 9'007'199'254'740'991LL;

// Only lowercase hex in the 8-4-4-4-12 layout matches; the UUID version isn't checked.
bool isCanonicalUuid(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

// Accepts either a canonical UUID or 64 lowercase hex digits, so an event id may also have the
// form of a SHA-256 digest.
bool isCanonicalEventId(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^(?:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{64})$"));
    return pattern.match(text).hasMatch();
}
}  // namespace

bool ActionIntentTuple::isCanonicalActionText(const QString& text)
{
    // The empty test must come first, because front() and back() need at least one character. The
    // size counts UTF-16 units, so 512 passes and 513 fails.
    if (text.isEmpty() || text.size() > 512 || text.front().isSpace() || text.back().isSpace())
        return false;
    for (const QChar c : text) {
        // Refuses ASCII control characters anywhere: "a b" passes, while a tab or line break
        // between the letters fails.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    }
    return true;
}

ActionIntentTuple::ActionIntentTuple(QString clinicId, std::int64_t epoch, ActionIntentWireKind kind, QString targetType,
                                     QString targetId, std::int64_t preconditionRevision,
                                     QByteArrayView postMutationDigest, QString eventId, QString deviceId)
    : _clinicId(std::move(clinicId)),
      _epoch(epoch),
      _kind(kind),
      _targetType(std::move(targetType)),
      _targetId(std::move(targetId)),
      _revision(preconditionRevision),
      _digest(postMutationDigest.toByteArray()),
      _eventId(std::move(eventId)),
      _deviceId(std::move(deviceId))
{
    if (!isCanonicalUuid(_clinicId) || !isCanonicalUuid(_deviceId))
        throw FormatError(QStringLiteral("expected canonical UUID"));
    if (!isCanonicalEventId(_eventId))
        throw FormatError(QStringLiteral("expected canonical event ID"));
    if (!isCanonicalActionText(_targetType) || !isCanonicalActionText(_targetId))
        throw FormatError(QStringLiteral("expected canonical action text"));
    // Epochs start at 1, but a revision of 0 is valid and is also the request's default.
    if (_epoch < 1 || _epoch > kMaximumInteger || _revision < 0 || _revision > kMaximumInteger)
        throw FormatError(QStringLiteral("integer outside protocol range"));
    if (_digest.size() != 32)
        throw FormatError(QStringLiteral("post-mutation digest must be 32 bytes"));
}

ActionIntentTuple ActionIntentTuple::fromAuthorizationRequest(const ActionAuthorizationRequest& request,
                                                              const QString& clinicId, const QString& deviceId,
                                                              std::int64_t epoch)
{
    // A kind with no wire form can't be expressed as a tuple, so it stops here before any other
    // field is checked.
    const std::optional<ActionIntentWireKind> kind = actionIntentWireKindFor(request.kind);
    if (!kind)
        throw FormatError(QStringLiteral("Recovery adoption authorization is local-only."));
    // The idempotency key becomes the event id and must therefore satisfy the event id pattern.
    return ActionIntentTuple(clinicId, epoch, *kind, request.targetType, request.targetId, request.preconditionRevision,
                             request.postMutationDigest, request.idempotencyKey, deviceId);
}
