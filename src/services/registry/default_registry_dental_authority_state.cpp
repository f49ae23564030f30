/*
 * Combines the clinic binding, the sign-in and the device credential into one consistent snapshot
 * and signals when the identity behind it changes. snapshot() reads the sources twice, compares
 * fingerprints with the last ones seen and numbers credentials with an epoch. forceAuthRefresh()
 * and the auth events share a generation counter with it, so an identity change during a refresh
 * makes that refresh fail. The mutex guards the remembered values and is released before callbacks
 * or the auth service are called, since these may lead back into this object.
 */
#include "services/registry/default_registry_dental_authority_state.h"

#include "runtime/byte_codecs.h"
#include "runtime/state_error.h"
#include "services/security/crypto_primitives.h"

// One reading of all three sources, kept together so that two readings can be compared as a whole.
struct DefaultRegistryDentalAuthorityState::Candidate {
    RegistryDentalAuthorityLocalBinding binding;
    RegistryDentalAuthorityAuthSnapshot auth;
    RegistryDeviceCredential credential;
    QString credentialFingerprint;

    // The secret is compared through its fingerprint, which also covers the device id.
    bool sameAs(const Candidate& o) const
    {
        return binding.clinicId == o.binding.clinicId && binding.registryTenantId == o.binding.registryTenantId
               && auth.sameExact(o.auth) && credential.deviceId == o.credential.deviceId
               && credentialFingerprint == o.credentialFingerprint;
    }
};

namespace {
// Parts are joined with a zero byte so that their boundaries count: "ab","c" and "a","bc" give
// different inputs. This holds while the parts contain no zero byte themselves. The joined buffer
// may include the device secret and is wiped after hashing.
QString hashOf(const QList<QByteArrayView>& parts)
{
    QByteArray input;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0)
            input.append('\0');
        input.append(parts[i]);
    }
    const QString hex = ByteCodecs::hexEncode(CryptoPrimitives::sha256(input));
    SecureBuffer::wipe(input);
    return hex;
}
}  // namespace

DefaultRegistryDentalAuthorityState::DefaultRegistryDentalAuthorityState(std::shared_ptr<RegistryDentalAuthorityAuth> auth,
                                                                         BindingLoader binding, CredentialReader credential,
                                                                         std::function<void()> invalidateStrict,
                                                                         std::function<void()> invalidateIdentityBoundary)
    : _auth(std::move(auth)),
      _binding(std::move(binding)),
      _credential(std::move(credential)),
      _invalidateStrict(std::move(invalidateStrict)),
      _invalidateBoundary(std::move(invalidateIdentityBoundary))
{
    // The callback captures this, so the subscription has to end before the object does; dispose()
    // or the destructor sees to that.
    if (_auth)
        _authSubscription = _auth->subscribe([this](std::optional<RegistryDentalAuthorityAuth::Event> event) {
            handleAuthChange(event);
        });
}

DefaultRegistryDentalAuthorityState::~DefaultRegistryDentalAuthorityState()
{
    if (_auth && _authSubscription >= 0)
        _auth->unsubscribe(_authSubscription);
}

// The leading label keeps this hash apart from identity fingerprints, which start with another
// one.
QString DefaultRegistryDentalAuthorityState::credentialFingerprint(const QString& deviceId, QByteArrayView secret)
{
    const QByteArray id = deviceId.toUtf8();
    return hashOf({QByteArrayView("halvyra.registry-credential.v1"), id, secret});
}

// The access token is left out on purpose of comparison: a renewed token for the same user,
// session and device gives the same identity.
QString DefaultRegistryDentalAuthorityState::identityFingerprint(const RegistryDentalAuthorityLocalBinding& binding,
                                                                 const QString& userId, const QString& correlationSessionId,
                                                                 const QString& deviceId,
                                                                 const QString& credentialFingerprint)
{
    const QByteArray clinic = binding.clinicId.toUtf8();
    const QByteArray tenant = binding.registryTenantId.toUtf8();
    const QByteArray user = userId.toUtf8();
    const QByteArray session = correlationSessionId.toUtf8();
    const QByteArray device = deviceId.toUtf8();
    const QByteArray credential = credentialFingerprint.toUtf8();
    return hashOf({QByteArrayView("halvyra.registry-authority-identity.v1"), clinic, tenant, user, session, device, credential});
}

std::int64_t DefaultRegistryDentalAuthorityState::credentialEpoch() const
{
    std::lock_guard lock(_mutex);
    return _credentialEpoch;
}

std::int64_t DefaultRegistryDentalAuthorityState::refreshGeneration() const
{
    std::lock_guard lock(_mutex);
    return _refreshGeneration;
}

// Calls the loaders without holding the mutex. The fingerprint is taken before the credential is
// moved into the candidate, and an exception from a loader passes to snapshot(), which answers
// nullopt.
std::optional<DefaultRegistryDentalAuthorityState::Candidate> DefaultRegistryDentalAuthorityState::readCandidate()
{
    const std::optional<RegistryDentalAuthorityLocalBinding> binding = _binding ? _binding() : std::nullopt;
    const std::optional<RegistryDentalAuthorityAuthSnapshot> auth = _auth ? _auth->snapshot() : std::nullopt;
    if (!binding || !auth || !_credential)
        return std::nullopt;
    RegistryDeviceCredential credential = _credential();
    const QString fingerprint = credentialFingerprint(credential.deviceId, credential.deviceSecret.view());
    return Candidate{*binding, *auth, std::move(credential), fingerprint};
}

std::optional<RegistryDentalAuthorityStateSnapshot> DefaultRegistryDentalAuthorityState::snapshot()
{
    {
        std::lock_guard lock(_mutex);
        if (_disposed)
            return std::nullopt;
    }
    try {
        std::optional<Candidate> first = readCandidate();
        if (!first)
            return std::nullopt;
        // The sources are read one after another, so a sign-out or credential change between two
        // reads could mix old and new values. A second reading that equals the first shows no such
        // change; a differing one resets the identity.
        std::optional<Candidate> second = readCandidate();
        if (!second || !second->sameAs(*first)) {
            invalidateIdentityBoundary();
            return std::nullopt;
        }
        const QString identity = identityFingerprint(second->binding, second->auth.userId, second->auth.correlationSessionId,
                                                     second->credential.deviceId, second->credentialFingerprint);
        // These carry the decisions out of the locked block, because signalIdentityBoundary() and
        // invalidateIdentityBoundary() take the mutex themselves and run a callback.
        bool signal = false;
        bool exhausted = false;
        std::int64_t epoch = 0;
        {
            std::lock_guard lock(_mutex);
            bool signalled = false;
            // An empty optional differs from any fingerprint, so the first credential moves the
            // epoch from 0 to 1 without a signal, there being nothing earlier to invalidate. A
            // different credential then gives 2 and a signal, and an unchanged one keeps its
            // number.
            if (_lastCredentialFingerprint != second->credentialFingerprint) {
                // Tested before the increment, so the epoch can reach MaxEpoch but not pass it. On
                // exhaustion the remembered state is reset, and the next snapshot starts again at
                // 1.
                if (_credentialEpoch > RegistryDentalAuthorityCredentialSnapshot::MaxEpoch - 1) {
                    exhausted = true;
                } else {
                    ++_credentialEpoch;
                    signalled = _lastCredentialFingerprint.has_value();
                    _lastCredentialFingerprint = second->credentialFingerprint;
                }
            }
            if (!exhausted) {
                // Catches a changed clinic, tenant, user or session under the same credential. If
                // the credential changed too, there is still one signal.
                if (_lastIdentityFingerprint && *_lastIdentityFingerprint != identity && !signalled)
                    signalled = true;
                _lastIdentityFingerprint = identity;
                // Remembered so that handleAuthChange() can tell a repeated sign-in from a new
                // one.
                _lastAuth = second->auth;
                epoch = _credentialEpoch;
            }
            signal = signalled;
        }
        if (exhausted) {
            invalidateIdentityBoundary();
            return std::nullopt;
        }
        // Sent before the snapshot is returned, so what belonged to the previous identity is
        // invalidated before the caller sees the new one.
        if (signal)
            signalIdentityBoundary();
        RegistryDentalAuthorityCredentialSnapshot credential = RegistryDentalAuthorityCredentialSnapshot::checked(
            second->credential.deviceId, epoch, second->credentialFingerprint, second->credential.deviceSecret.view());
        return RegistryDentalAuthorityStateSnapshot{second->binding.clinicId,
                                                    second->binding.registryTenantId,
                                                    second->auth.userId,
                                                    second->auth.correlationSessionId,
                                                    std::move(credential),
                                                    second->auth.accessToken};
    } catch (...) {
        return std::nullopt;
    }
}

// The generation moves before the callback runs, so a forceAuthRefresh() in progress finds a
// different number when it finishes and throws.
void DefaultRegistryDentalAuthorityState::signalIdentityBoundary()
{
    {
        std::lock_guard lock(_mutex);
        ++_refreshGeneration;
    }
    if (_invalidateBoundary)
        _invalidateBoundary();
}

// With the fingerprints gone and the epoch at 0, the next snapshot counts as a first one and
// raises no second signal.
void DefaultRegistryDentalAuthorityState::invalidateIdentityBoundary()
{
    {
        std::lock_guard lock(_mutex);
        _lastAuth.reset();
        _lastIdentityFingerprint.reset();
        _lastCredentialFingerprint.reset();
        _credentialEpoch = 0;
    }
    signalIdentityBoundary();
}

// Returns normally only if nothing moved the generation meanwhile. If it starts as generation 5
// and an identity signal or another refresh makes it 6, this call throws although the auth refresh
// itself succeeded.
void DefaultRegistryDentalAuthorityState::forceAuthRefresh()
{
    std::int64_t generation = 0;
    {
        std::lock_guard lock(_mutex);
        if (_disposed)
            throw StateError(QStringLiteral("Registry dental authority state disposed."));
        generation = ++_refreshGeneration;
    }
    // Runs before the refresh so that the old authority is not in use while the sign-in is being
    // renewed, and stays dropped if forceRefresh() throws.
    if (_invalidateStrict)
        _invalidateStrict();
    if (!_auth)
        throw StateError(QStringLiteral("Registry dental authority refresh was invalidated."));
    _auth->forceRefresh();
    {
        std::lock_guard lock(_mutex);
        // A tokenRefreshed event does not move the generation, so an event caused by this refresh
        // does not make it fail.
        if (!_disposed && _refreshGeneration == generation)
            return;
    }
    // Invalidated a second time because an authority may have been adopted while the refresh was
    // running.
    if (_invalidateStrict)
        _invalidateStrict();
    throw StateError(QStringLiteral("Registry dental authority refresh was invalidated."));
}

void DefaultRegistryDentalAuthorityState::handleAuthChange(std::optional<RegistryDentalAuthorityAuth::Event> event)
{
    using Event = RegistryDentalAuthorityAuth::Event;
    std::optional<RegistryDentalAuthorityAuthSnapshot> last;
    {
        std::lock_guard lock(_mutex);
        if (_disposed)
            return;
        // Copied under the lock so that the comparison below, which asks the auth service, can run
        // without it.
        last = _lastAuth;
    }
    // A notification without an event is handled like a sign-out, the stricter reading. A token
    // refresh keeps the identity and drops just the authority.
    if (!event || *event == Event::signedOut) {
        invalidateIdentityBoundary();
    } else if (*event == Event::tokenRefreshed) {
        if (_invalidateStrict)
            _invalidateStrict();
    } else if (*event == Event::signedIn) {
        const std::optional<RegistryDentalAuthorityAuthSnapshot> current = _auth ? _auth->snapshot() : std::nullopt;
        // A repeated sign-in equal to the last snapshot changes nothing. Without a current or a
        // remembered sign-in, equality cannot be shown and the identity is reset.
        if (!(current && last && current->sameExact(*last)))
            invalidateIdentityBoundary();
    }
}

void DefaultRegistryDentalAuthorityState::dispose()
{
    {
        std::lock_guard lock(_mutex);
        if (_disposed)
            return;
        // Set before the invalidation, so auth events and new snapshots arriving from now on are
        // ignored and a second dispose() returns early. The generation bump that follows makes a
        // running refresh throw.
        _disposed = true;
    }
    invalidateIdentityBoundary();
    if (_auth && _authSubscription >= 0) {
        _auth->unsubscribe(_authSubscription);
        // Marks the subscription as ended, which keeps the destructor from unsubscribing again.
        _authSubscription = -1;
    }
}
