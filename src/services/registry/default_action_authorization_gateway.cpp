/*
 * Runs the sealing ceremony as a strict sequence in which each step's result is checked against
 * the earlier ones before the next step uses it. The request and binding must agree first, then
 * the session, the epoch key, the prepared intent and at last the sealed intent. The first
 * disagreement throws a mismatch code, so a SealedActionAuthorization is returned only when the
 * whole chain matched. Byte comparisons go through one helper that does not stop at the first
 * difference.
 */
#include "services/registry/default_action_authorization_gateway.h"

#include "services/registry/default_registry_action_intent_rpc.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_authorization_mismatch.h"
#include "services/registry/registry_session.h"
#include "services/security/action_intent_tuple.h"
#include "services/security/active_epoch_key.h"
#include "services/security/default_action_intent_crypto.h"

#include <QRegularExpression>

namespace {
[[noreturn]] void mismatch(const char* code) { throw RegistryAuthorizationMismatch(QString::fromLatin1(code)); }
}  // namespace

DefaultActionAuthorizationGateway::DefaultActionAuthorizationGateway(
    std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle, std::shared_ptr<DefaultActionIntentCrypto> intents,
    std::shared_ptr<DefaultRegistryActionIntentRpc> rpc, ActiveKeySource activeKey, UuidGenerator uuids)
    : _lifecycle(std::move(lifecycle)),
      _intents(std::move(intents)),
      _rpc(std::move(rpc)),
      _activeKey(std::move(activeKey)),
      _uuids(std::move(uuids))
{
}

// Gathers all differences into one value with no early exit, so the time does not tell where the
// inputs part.
bool DefaultActionAuthorizationGateway::sameBytes(QByteArrayView a, QByteArrayView b)
{
    const qsizetype length = std::max(a.size(), b.size());
    // The length difference is entered first because missing bytes read as 0 below: {1,2} against
    // {1,2,0} has no differing byte, and only this bit makes the result false.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (qsizetype i = 0; i < length; ++i) {
        const unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        difference |= x ^ y;
    }
    return difference == 0;
}

bool DefaultActionAuthorizationGateway::sameNullableBytes(const std::optional<QByteArray>& a,
                                                          const std::optional<QByteArray>& b)
{
    // Two absent values are equal, but an absent value and an empty array are not.
    if (!a && !b)
        return true;
    if (!a || !b)
        return false;
    return sameBytes(*a, *b);
}

SealedActionAuthorization DefaultActionAuthorizationGateway::seal(const RegistryActionBinding& binding,
                                                                  const ActionAuthorizationRequest& request)
{
    // Works on snapshots from here on, so every later check and the signature refer to the same
    // values.
    const ActionAuthorizationRequest q = request.snapshot();
    const RegistryActionBinding b = binding.snapshot();
    if (!sameBytes(q.postMutationDigest, b.serverArgumentDigest()))
        mismatch("registry_argument_binding");
    // An own copy of the bytes, used both for the prepare call and for checking the registry's
    // answer.
    const QByteArray digest(b.serverArgumentDigest().constData(), b.serverArgumentDigest().size());
    if (digest.size() != 32)
        mismatch("server_argument_digest");

    // Refreshed before anything is committed, so the caller's revision is compared with the
    // current one. A request made at revision 4 stops here once the session reports 5.
    const RegistrySession session = _lifecycle->refresh();
    if (q.preconditionRevision != session.authorizationRevision)
        mismatch("authorization_revision");

    const ActiveEpochKey key = _activeKey(session.clinicId, session.keyEpoch).snapshot();
    // The key source is not taken at its word: a key for another clinic or epoch would bind the
    // commitment to the wrong context.
    if (key.clinicId() != session.clinicId || key.epoch() != session.keyEpoch)
        mismatch("epoch_context");

    // Clinic, device and epoch come from the checked session and key, not from the caller's
    // request.
    const ActionIntentTuple tuple =
        ActionIntentTuple::fromAuthorizationRequest(q, session.clinicId, session.deviceId, key.epoch());
    const ActionIntentCommitment commitment = _intents->commit(key, tuple);

    static const QRegularExpression version4(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    // This key identifies the prepare call. It is separate from the request's idempotencyKey,
    // which is returned with the authorization at the end.
    const QString ceremonyKey = _uuids();
    if (!version4.match(ceremonyKey).hasMatch())
        mismatch("idempotency_key");

    // The answer must repeat the session, commitment, purpose and digest just sent, and this is
    // checked before the device key or the person is asked to sign.
    const PreparedActionIntent p = _rpc->prepareAction(commitment, ceremonyKey, b.purpose(), digest).snapshot();
    if (p.clinicId != session.clinicId || p.deviceId != session.deviceId
        || p.authorizationRevision != session.authorizationRevision || p.keyEpoch != session.keyEpoch
        || p.keyEpoch != commitment.epoch() || !sameBytes(p.commitment, commitment.value()) || p.purpose != b.purpose()
        || !sameNullableBytes(p.serverArgumentDigest, digest))
        mismatch("prepared_binding");

    const std::optional<ActionIntentWireKind> kind = actionIntentWireKindFor(q.kind);
    const ActionIntentEvidence e =
        _intents->signPrepared(commitment, p, kind ? actionIntentWireKindText(*kind) : QString(), std::chrono::seconds(60))
            .snapshot();

    const RegistrySealedActionIntent s = _rpc->sealAction(e, p);
    // The sealed answer carries its own copy of the prepared intent. It is compared field by
    // field, including the times, nonce and intent digest, so a seal over a different intent is
    // refused.
    const PreparedActionIntent& sp = s.prepared();
    const bool sameIntent = sp.intentId == p.intentId && sp.clinicId == p.clinicId && sp.deviceId == p.deviceId
                            && sp.authorizationRevision == p.authorizationRevision && sp.keyEpoch == p.keyEpoch
                            && sp.issuedAt == p.issuedAt && sp.sealDeadline == p.sealDeadline && sp.purpose == p.purpose
                            && sameBytes(sp.commitment, p.commitment) && sameBytes(sp.intentDigest, p.intentDigest)
                            && sameBytes(sp.serverNonce, p.serverNonce)
                            && sameNullableBytes(sp.serverArgumentDigest, p.serverArgumentDigest);
    // Both key ids, the algorithm and both signatures must be those in the evidence sent, so the
    // seal stands for this confirmation.
    if (!sameIntent || s.deviceKeyId() != e.deviceKeyId() || s.userPresenceKeyId() != e.presence().keyId()
        || s.userPresenceAlgorithm() != e.presence().algorithm() || !sameBytes(s.deviceSignature(), e.deviceSignature())
        || !sameBytes(s.userPresenceSignature(), e.presence().signature()))
        mismatch("sealed_binding");

    // Built from the prepared intent, whose fields the sealed one has been shown to equal.
    return SealedActionAuthorization{p.intentId, q.idempotencyKey, p.authorizationRevision, p.keyEpoch};
}
