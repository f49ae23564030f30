/*
 * Issues single-use grants for high-risk actions and keeps the session under which bill receipts
 * are sealed. authorize() goes through a staff check, a registry refresh, a user-presence
 * signature and a second refresh before it stores a grant, which consume() takes out again.
 * openSession() spends such a grant and turns its token into the MAC key that seal() uses. State
 * sits behind _mutex, which is released around registry, prompt, roster and vault calls; counters
 * tell a returning call whether things were cleared meanwhile. configure(), setRegistryLifecycle()
 * and setArmed(true) come first, in that order.
 */
#include "services/security/privileged_action_guard.h"

#include "runtime/debug_log.h"
#include "runtime/json_value.h"
#include "runtime/text_utils.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_call_timeout.h"
#include "services/registry/registry_transport_failure.h"
#include "services/security/crypto_primitives.h"
#include "services/security/device_crypto_unavailable.h"
#include "services/security/device_key_gateway.h"
#include "services/security/device_user_presence_refused.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/security/privileged_action_denied.h"
#include "services/security/privileged_receipt_key_vault.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"

#include <algorithm>
#include <chrono>

// Part of the signed payload, so a signature made for another purpose cannot pass as a
// confirmation here.
const char* const PrivilegedActionGuard::kPresenceDomain = "Halvyra/v2/privileged-local-action";

namespace {

constexpr qsizetype kDigestBytes = 32;
constexpr qsizetype kRandomBytes = 32;
// A 32-byte digest encodes to 43 base64url characters; the first 22 carry 132 bits of it.
constexpr int kSessionIdLength = 22;
const QString kSessionTargetType = QStringLiteral("privileged_session");
const QString kBillTargetType = QStringLiteral("bill");

// Being noreturn lets a function with a result end on deny(), and keeps switch cases that call it
// from falling through.
[[noreturn]] void deny(const char* code)
{
    throw PrivilegedActionDenied(QString::fromLatin1(code));
}

void log(const char* line)
{
    DebugLog::print(u"[PrivilegedActionGuard] ", QString::fromLatin1(line));
}

// A refresh that failed because the registry could not be reached at all, as opposed to one
// the registry (or a check of its answer) refused.
bool registryUnreachable(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RegistryCallTimeout&) {
        return true;
    } catch (const RegistryTransportFailure& e) {
        // A missing status reads as 0 and lies outside the range. A 503 counts as unreachable; a
        // 403 does not, unless isUnreachable() says so.
        const int status = e.httpStatus().value_or(0);
        return e.isUnreachable() || (status >= 500 && status < 600);
    } catch (...) {
        return false;
    }
}

bool isAuthorizedAdministrator(const RegistrySession& session)
{
    return session.isAuthorized() && session.isAdmin;
}

// Administrator rights are not compared, because requireAdministrator() has already established
// them for both sessions.
bool sameStanding(const RegistrySession& a, const RegistrySession& b)
{
    return a.clinicId == b.clinicId && a.tenantId == b.tenantId && a.deviceId == b.deviceId
           && a.authorizationRevision == b.authorizationRevision && a.keyEpoch == b.keyEpoch
           && a.googleBindingGeneration == b.googleBindingGeneration;
}

QByteArray drawRandom(const PrivilegedActionGuard::RandomSource& random)
{
    QByteArray bytes;
    try {
        bytes = random(kRandomBytes);
    } catch (...) {
        deny("randomness_unavailable");
    }
    // A source that returns 31 bytes is refused just like one that throws.
    if (bytes.size() != kRandomBytes)
        deny("randomness_unavailable");
    return bytes;
}

}  // namespace

// A copy of the guard's parts, taken under the lock, so that one authorize() call works with the
// same set to its end even if configure() replaces them. standingEpoch records which administrator
// standing was current at that time.
struct PrivilegedActionGuard::Collaborators {
    std::shared_ptr<const ProtocolV2Crypto> primitives;
    std::shared_ptr<DeviceKeyGateway> gateway;
    ClockSource clock;
    RandomSource random;
    std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle;
    RegisteredPresenceKeySource registeredPresenceKey;
    std::uint64_t standingEpoch = 0;
};

PrivilegedActionGuard& PrivilegedActionGuard::instance()
{
    static PrivilegedActionGuard guard;
    return guard;
}

PrivilegedActionGuard::PrivilegedActionGuard() : _verifier(&PointyCastleDeviceSignatureVerifier::instance()) {}

PrivilegedActionGuard::~PrivilegedActionGuard() = default;

// The caller holds _mutex. Raising _epoch tells an openSession() still in progress that the
// session it is about to store has already been cleared.
void PrivilegedActionGuard::clearLocked()
{
    _grants.clear();
    _sessions.clear();
    ++_epoch;
}

// Counted apart from _epoch, because a change of the armed state clears grants without being a
// revocation.
void PrivilegedActionGuard::revokeLocked()
{
    ++_revocations;
    clearLocked();
}

// The new epoch keeps a refresh that is still running from putting the dropped standing back:
// requireAdministrator() stores one only if the epoch is the one it started with.
void PrivilegedActionGuard::dropStandingLocked()
{
    _standing.reset();
    ++_standingEpoch;
}

void PrivilegedActionGuard::configure(std::shared_ptr<const ProtocolV2Crypto> primitives,
                                      std::shared_ptr<DeviceKeyGateway> gateway, ClockSource clock,
                                      RandomSource random)
{
    std::lock_guard lock(_mutex);
    _primitives = std::move(primitives);
    _gateway = std::move(gateway);
    _clock = std::move(clock);
    _random = std::move(random);
    // The guard ends up disarmed and without a coordinator. The presence key source, staff check
    // and vault are kept.
    _lifecycle.reset();
    _armed = false;
    revokeLocked();
    dropStandingLocked();
}

void PrivilegedActionGuard::setRegistryLifecycle(std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle)
{
    std::lock_guard lock(_mutex);
    _lifecycle = std::move(lifecycle);
    revokeLocked();
    dropStandingLocked();
}

void PrivilegedActionGuard::setRegisteredPresenceKey(RegisteredPresenceKeySource source)
{
    std::lock_guard lock(_mutex);
    _registeredPresenceKey = std::move(source);
}

const char* const PrivilegedActionGuard::kDoctorRequired = "doctor_required";

void PrivilegedActionGuard::setStaffCapabilityCheck(std::function<bool(ClinicCapability)> check)
{
    std::lock_guard lock(_mutex);
    _staffCan = std::move(check);
}

// A kind without a case here needs no staff capability, so a new kind passes
// requireStaffCapability() unasked until it is listed.
std::optional<ClinicCapability> PrivilegedActionGuard::staffCapabilityFor(HighRiskActionKind kind)
{
    switch (kind) {
    case HighRiskActionKind::bulkPatientExport:
    case HighRiskActionKind::exportPatientRecord:
        return ClinicCapability::exportPatientRecord;
    case HighRiskActionKind::erasePatientRecord:
        return ClinicCapability::deletePatientRecord;
    case HighRiskActionKind::changeRetentionPolicy:
        return ClinicCapability::changeRetentionPolicy;
    default:
        return std::nullopt;
    }
}

void PrivilegedActionGuard::requireStaffCapability(HighRiskActionKind kind) const
{
    const std::optional<ClinicCapability> needed = staffCapabilityFor(kind);
    if (!needed)
        return;
    std::function<bool(ClinicCapability)> can;
    {
        std::lock_guard lock(_mutex);
        can = _staffCan;
    }
    // The roster is read without the lock held: it is a database read.
    bool allowed = true;
    // With no check installed the action is allowed; a check that throws counts as a refusal.
    if (can) {
        try {
            allowed = can(*needed);
        } catch (...) {
            allowed = false;
        }
    }
    if (!allowed)
        deny(kDoctorRequired);
}

void PrivilegedActionGuard::setReceiptKeyVault(std::shared_ptr<const PrivilegedReceiptKeyVault> vault)
{
    std::lock_guard lock(_mutex);
    _vault = std::move(vault);
}

void PrivilegedActionGuard::setArmed(bool armed)
{
    std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle;
    {
        std::lock_guard lock(_mutex);
        lifecycle = _lifecycle;
    }
    // The access gate arms only after a pass confirmed the device with the registry: the
    // coordinator then holds that session.
    const std::optional<RegistrySession> confirmed = armed && lifecycle ? lifecycle->currentSession() : std::nullopt;
    std::lock_guard lock(_mutex);
    // Repeating the current state changes nothing, so live grants survive a second setArmed(true).
    // A real change clears them in either direction.
    if (armed != _armed) {
        clearLocked();
        dropStandingLocked();
        // The coordinator was asked without the lock, so its answer counts only if it is still the
        // one in use. Taking the earlier time keeps an old confirmation from looking fresh: a
        // session authorized ten minutes ago has already used ten minutes of the offline window.
        if (armed && confirmed && isAuthorizedAdministrator(*confirmed) && _clock && lifecycle == _lifecycle)
            _standing = Standing{*confirmed, std::min(_clock(), confirmed->transportAuthorizedAt)};
    }
    _armed = armed;
}

bool PrivilegedActionGuard::isArmed() const
{
    std::lock_guard lock(_mutex);
    return _armed;
}

// Leaves the administrator standing in place, so an offline authorization can still succeed
// afterwards; revokeAdministratorStanding() ends that too.
void PrivilegedActionGuard::revokeGrants()
{
    std::lock_guard lock(_mutex);
    revokeLocked();
}

void PrivilegedActionGuard::revokeAdministratorStanding()
{
    std::lock_guard lock(_mutex);
    revokeLocked();
    dropStandingLocked();
}

bool PrivilegedActionGuard::isCanonicalTarget(const QString& text)
{
    if (text.size() > kMaximumTargetUnits || !TextUtils::isCanonical(text))
        return false;
    // A space (32) passes, while a tab (9) and DEL (127) are refused.
    for (const QChar c : text)
        if (c.unicode() < 32 || c.unicode() == 127)
            return false;
    return true;
}

// For other kinds an unreachable registry means refusal, however recent the standing is.
bool PrivilegedActionGuard::kindAllowedOffline(HighRiskActionKind kind)
{
    return kind == HighRiskActionKind::changeExistingBillPayment || kind == HighRiskActionKind::bulkPatientExport
           || kind == HighRiskActionKind::restoreSnapshot;
}

// Refreshes the session with the registry and returns it if it belongs to an authorized
// administrator. If the registry cannot be reached, the last confirmed session may stand in for
// it. Must be called without _mutex held, since it waits on the registry and takes the lock
// itself.
RegistrySession PrivilegedActionGuard::requireAdministrator(const Collaborators& c, HighRiskActionKind kind)
{
    if (!c.lifecycle)
        deny("registry_unavailable");
    RegistrySession session;
    try {
        session = c.lifecycle->refresh();
    } catch (...) {
        // Sorted out before locking, while the exception is still being handled.
        const bool unreachable = registryUnreachable(std::current_exception());
        const bool denied = c.lifecycle->storedDenial().has_value();
        const Instant now = c.clock();
        std::lock_guard lock(_mutex);
        // The window includes its start but not its end: confirmed at T, the standing serves from
        // T until just before T plus kOfflineStandingSeconds. A clock set back to before T fails
        // as well.
        if (unreachable && !denied && kindAllowedOffline(kind) && _standing && _standingEpoch == c.standingEpoch
            && now >= _standing->confirmedAt && now < _standing->confirmedAt.plusSeconds(kOfflineStandingSeconds)) {
            log("registry unreachable: standing on the last confirmed administrator session");
            return _standing->session;
        }
        // A refusal by the registry or a stored denial ends the standing; a mere outage leaves it
        // for a later call.
        if (!unreachable || denied)
            dropStandingLocked();
        deny("registry_unavailable");
    }
    std::lock_guard lock(_mutex);
    if (!isAuthorizedAdministrator(session)) {
        dropStandingLocked();
        deny("administrator_required");
    }
    // If the standing was dropped during the refresh, storing this one would undo that. The
    // session is still returned for the current call.
    if (_standingEpoch == c.standingEpoch)
        _standing = Standing{session, c.clock()};
    return session;
}

// The person is prompted only after the arguments and the administrator session have passed, and
// the session is checked again afterwards because the prompt may stay open for a while. Each
// refusal is a PrivilegedActionDenied with its own code, and a grant is stored only at the very
// end.
PrivilegedActionGrant PrivilegedActionGuard::authorize(HighRiskActionKind kind, QByteArrayView postMutationDigest,
                                                       const QString& targetId, const QString& targetType)
{
    requireStaffCapability(kind);
    Collaborators c;
    {
        std::lock_guard lock(_mutex);
        // A missing coordinator or presence key source is not refused here; later steps do that
        // with "registry_unavailable" and "presence_unavailable".
        if (!_armed || !_primitives || !_gateway || !_clock || !_random)
            deny("guard_unavailable");
        c = Collaborators{_primitives, _gateway, _clock, _random, _lifecycle, _registeredPresenceKey, _standingEpoch};
    }
    if (!isCanonicalTarget(targetType) || !isCanonicalTarget(targetId))
        deny("invalid_target");
    if (postMutationDigest.size() != kDigestBytes)
        deny("invalid_digest");
    // The caller's view must not be relied on across the prompt, so the bytes are copied.
    const QByteArray digest = postMutationDigest.toByteArray();

    const RegistrySession s1 = requireAdministrator(c, kind);
    std::uint64_t revocations;
    {
        // Compared again after the prompt, so a revocation while the person is answering ends this
        // call.
        std::lock_guard lock(_mutex);
        revocations = _revocations;
    }

    const QByteArray nonce = drawRandom(c.random);
    const std::int64_t issuedAtMs = c.clock().millis();
    // Ties the signature to this action, target, digest and standing; the fresh nonce keeps an
    // earlier signature from fitting. The canonical encoding gives the same fields the same bytes,
    // and what gets signed is their SHA-256.
    const QByteArray payload = ProtocolV2CanonicalJson::instance().encode(JsonObject{
        {QStringLiteral("authorization_revision"), JsonValue(static_cast<long long>(s1.authorizationRevision))},
        {QStringLiteral("clinic_id"), s1.clinicId},
        {QStringLiteral("device_id"), s1.deviceId},
        {QStringLiteral("domain"), QString::fromLatin1(kPresenceDomain)},
        {QStringLiteral("issued_at_utc_ms"), JsonValue(static_cast<long long>(issuedAtMs))},
        {QStringLiteral("key_epoch"), JsonValue(static_cast<long long>(s1.keyEpoch))},
        {QStringLiteral("kind"), highRiskActionKindWireName(kind)},
        {QStringLiteral("nonce"), ProtocolV2Framing::base64UrlNoPadding(nonce)},
        {QStringLiteral("post_mutation_digest"), ProtocolV2Framing::base64UrlNoPadding(digest)},
        {QStringLiteral("target_id"), targetId},
        {QStringLiteral("target_type"), targetType},
    });
    const QByteArray signatureInput = c.primitives->sha256(payload);

    // Only a key holder that asks a person can confirm presence; the signature must then come
    // from the presence key the registry knows for this device.
    std::optional<RegisteredPresenceKey> registered;
    // A gateway or key source that throws is treated like one that has no key.
    try {
        const DeviceCryptoCapabilities capabilities = c.gateway->capabilities();
        if (capabilities.supported && capabilities.hardwareBacked && c.registeredPresenceKey)
            registered = c.registeredPresenceKey(s1);
    } catch (...) {
        registered.reset();
    }
    if (!registered) {
        log("presence refused: no hardware-backed holder with a registered presence key");
        deny("presence_unavailable");
    }
    try {
        const UserPresenceSignature signature = c.gateway->signWithUserPresence(
            signatureInput, highRiskActionPromptText(kind), std::chrono::seconds(kPromptTimeoutSeconds));
        // The gateway's success is not enough: algorithm and key id must match the registered key,
        // and the signature must verify over the same input. The denial thrown in this block
        // passes the handlers below, which catch other types.
        if (signature.algorithm() != registered->algorithm() || signature.keyId() != registered->keyId()
            || !_verifier->verifyUserPresence(*registered, signature.signature(), signatureInput)) {
            log("presence refused: signature does not verify against the registered key");
            deny("presence_failed");
        }
    } catch (const DeviceUserPresenceRefused& refused) {
        switch (refused.outcome()) {
        case DeviceUserPresenceOutcome::cancelled: deny("presence_cancelled");
        case DeviceUserPresenceOutcome::timedOut: deny("presence_timed_out");
        case DeviceUserPresenceOutcome::lockedOut: deny("presence_locked_out");
        case DeviceUserPresenceOutcome::failed: deny("presence_failed");
        }
        // Reached only for an outcome value that the switch does not list.
        deny("presence_failed");
    } catch (const DeviceCryptoUnavailable&) {
        deny("presence_unavailable");
    }

    {
        std::lock_guard lock(_mutex);
        if (!_armed || _revocations != revocations)
            deny("authorization_changed");
    }
    // The registry's view may have changed during the prompt: if the key epoch went from 4 to 5,
    // the two sessions differ and no grant is issued.
    const RegistrySession s2 = requireAdministrator(c, kind);
    if (!sameStanding(s1, s2))
        deny("authorization_changed");

    // Drawn separately from the nonce, because openSession() may turn this token into a MAC key.
    const QByteArray token = drawRandom(c.random);
    // The lifetime starts after the confirmation, so time spent at the prompt does not shorten it.
    PrivilegedActionGrant grant{kind, QByteArray(digest.constData(), digest.size()),
                                c.clock().plusSeconds(kGrantLifetimeSeconds), ProtocolV2Framing::base64UrlNoPadding(token)};
    std::lock_guard lock(_mutex);
    // The lock was free during the second refresh; a grant stored after disarming would outlive
    // the clearing that came with it.
    if (!_armed)
        deny("authorization_changed");
    _grants[grant.token] = grant;
    return grant;
}

// Asks for the staff capability again, because it may have been withdrawn since authorize().
void PrivilegedActionGuard::consume(const PrivilegedActionGrant& grant, HighRiskActionKind kind, QByteArrayView digest)
{
    try {
        requireStaffCapability(kind);
    } catch (...) {
        // A refused redemption still uses the grant up.
        std::lock_guard lock(_mutex);
        _grants.erase(grant.token);
        throw;
    }
    std::lock_guard lock(_mutex);
    consumeLocked(grant, kind, digest);
}

void PrivilegedActionGuard::consumeLocked(const PrivilegedActionGrant& grant, HighRiskActionKind kind,
                                          QByteArrayView digest)
{
    const auto it = _grants.find(grant.token);
    if (it == _grants.end())
        deny("grant_invalid");
    // Taken out before the checks, so a wrong digest or a late attempt also uses the grant up and
    // a retry finds nothing.
    const PrivilegedActionGrant held = std::move(it->second);
    _grants.erase(it);
    // The whole grant is compared, so a copy with a later expiresAt does not match. At the exact
    // moment of expiry it is already invalid, and the different failures share one code.
    if (!(held == grant) || !_clock || !(_clock() < held.expiresAt) || kind != held.kind
        || digest.size() != kDigestBytes || !SecureBuffer::constantTimeEquals(digest, held.digest))
        deny("grant_invalid");
}

// Works before configure() as well, since both branches compute SHA-256.
QByteArray PrivilegedActionGuard::digestUtf8(const QString& text) const
{
    std::shared_ptr<const ProtocolV2Crypto> primitives;
    {
        std::lock_guard lock(_mutex);
        primitives = _primitives;
    }
    const QByteArray bytes = text.toUtf8();
    return primitives ? primitives->sha256(bytes) : CryptoPrimitives::sha256(bytes);
}

// Returns the live session if there is one and otherwise goes through authorize(), which prompts
// the person. One reading of the clock serves the liveness check, the target text and the opening
// time.
std::shared_ptr<PrivilegedActionSession> PrivilegedActionGuard::openSession()
{
    constexpr HighRiskActionKind kind = HighRiskActionKind::changeExistingBillPayment;
    std::shared_ptr<const PrivilegedReceiptKeyVault> vault;
    Instant now;
    {
        std::lock_guard lock(_mutex);
        if (!_clock || !_vault)
            deny("guard_unavailable");
        now = _clock();
        const auto it = _sessions.find(kind);
        if (it != _sessions.end() && it->second->isLiveAt(now))
            return it->second;
        if (it != _sessions.end())
            _sessions.erase(it);
        vault = _vault;
    }
    // The opening time makes the digest, and with it the session id, differ between openings: at
    // 1000 ms the text ends in "|1000".
    const QString targetId = QStringLiteral("privileged-session-open|") + highRiskActionKindWireName(kind)
                             + QLatin1Char('|') + QString::number(static_cast<long long>(now.millis()));
    const QByteArray digest = digestUtf8(targetId);
    const PrivilegedActionGrant grant = authorize(kind, digest, targetId, kSessionTargetType);
    std::uint64_t epoch;
    {
        std::lock_guard lock(_mutex);
        // Spent under the same lock that reads _epoch, so no clearing can slip in between.
        // Skipping consume() loses no staff check, as staffCapabilityFor() asks nothing for this
        // kind.
        consumeLocked(grant, kind, digest);
        epoch = _epoch;
    }

    // The token decodes to the 32 random bytes that become the MAC key; its grant is already
    // spent.
    QByteArray decoded = ProtocolV2Framing::requireBase64UrlNoPadding(grant.token);
    SecureBuffer macKey = SecureBuffer::takeFrom(decoded);
    const QString sessionId = ProtocolV2Framing::base64UrlNoPadding(digest).left(kSessionIdLength);
    QString keySeal;
    try {
        // Has to happen before the key is moved into the session below.
        keySeal = vault->seal(sessionId, now, macKey);
    } catch (...) {
        log("session refused: the session key could not be sealed for verification");
        deny("guard_unavailable");
    }
    auto session = std::make_shared<PrivilegedActionSession>(sessionId, now, std::move(macKey), keySeal);
    std::lock_guard lock(_mutex);
    // The vault ran without the lock; if everything was cleared meanwhile, storing the session
    // would bring it back.
    if (!_armed || _epoch != epoch)
        deny("authorization_changed");
    _sessions[kind] = session;
    return session;
}

// Holds the lock throughout, so threads sealing under one session take turns at the sequence.
SealedActionReceipt PrivilegedActionGuard::seal(const std::shared_ptr<PrivilegedActionSession>& session,
                                                QByteArrayView digest, const QString& targetId)
{
    std::lock_guard lock(_mutex);
    if (!_clock)
        deny("guard_unavailable");
    const Instant now = _clock();
    const auto it = _sessions.find(HighRiskActionKind::changeExistingBillPayment);
    // The caller's session must be the very object stored here. One removed by a revocation or
    // disarming is refused even if its time has not run out.
    if (!session || it == _sessions.end() || it->second != session || !session->isLiveAt(now))
        deny("session_expired");
    if (!isCanonicalTarget(kBillTargetType) || !isCanonicalTarget(targetId))
        deny("invalid_target");
    if (digest.size() != kDigestBytes)
        deny("invalid_digest");

    SealedActionReceipt receipt;
    receipt.sessionId = session->sessionId();
    // Drawn after the checks, so a refused call takes no number.
    receipt.sequence = session->nextSequence();
    receipt.kind = HighRiskActionKind::changeExistingBillPayment;
    receipt.targetType = kBillTargetType;
    receipt.targetId = targetId;
    receipt.postMutationDigest = ProtocolV2Framing::base64UrlNoPadding(digest);
    receipt.sealedAtUtc = now;
    receipt.sessionOpenedAt = session->openedAt();
    receipt.sessionKeySeal = session->keySeal();
    // Uses the receipt's own fields, so recomputing the MAC needs the base64url text of the digest
    // and not its raw bytes.
    const QByteArray input =
        SealedActionReceipt::macInput(receipt.sessionId, receipt.sequence, receipt.targetType, receipt.targetId,
                                      receipt.postMutationDigest, receipt.sealedAtUtc, receipt.sessionOpenedAt);
    // The two calls take key and input in opposite order but compute the same MAC.
    const QByteArray mac = _primitives ? _primitives->hmacSha256(input, session->macKey().view())
                                       : CryptoPrimitives::hmacSha256(session->macKey().view(), input);
    receipt.receipt = ProtocolV2Framing::base64UrlNoPadding(mac);
    return receipt;
}

// Covers the presence codes alone; another code, such as "grant_invalid", gives nullopt and is
// left to the caller.
std::optional<QString> describePresenceDenial(const QString& code)
{
    if (code == QLatin1String("presence_cancelled"))
        return QStringLiteral("the confirmation was cancelled");
    if (code == QLatin1String("presence_timed_out"))
        return QStringLiteral("the confirmation was not completed in time");
    if (code == QLatin1String("presence_locked_out"))
        return QStringLiteral(
            "the screen lock is blocked after too many attempts — unlock this device the usual way first");
    if (code == QLatin1String("presence_failed"))
        return QStringLiteral("this device could not confirm it was you");
    if (code == QLatin1String("presence_unavailable"))
        return QStringLiteral("this device could not use its screen lock to confirm the action");
    return std::nullopt;
}
