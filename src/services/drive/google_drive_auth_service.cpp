/*
 * Obtains, caches and drops the Google access token for Drive. A request passes through
 * ensureAccessToken, which begins a consent request, derives a credential from the registry
 * session or the desktop client, and enables consent only once that has worked. The public methods
 * take a shared pointer to the current Core and work on it, so setPorts can swap it while calls
 * are running. Sign-ins and refreshes run without the Core's mutex, which guards just the token,
 * its expiry and the last error. Consent can change during those slow steps, so it is checked
 * again before their result is cached.
 */
#include "services/drive/google_drive_auth_service.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/text_utils.h"
#include "services/drive/google_drive_desktop_oauth.h"
#include "services/registry/describe_registry_auth_failure.h"
#include "services/registry/registry_auth_rejected.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"

#include <future>
#include <thread>

namespace {

// Goes to the log only; the person sees kNotAuthorizedYet for the same failure.
const QString kUnavailableUntilAuthorized =
    QStringLiteral("Google Drive is unavailable until current device authorization succeeds.");
const QString kNotAuthorizedYet = QStringLiteral("Drive sync is not authorized on this device yet.");
const QString kRegistryRequired = QStringLiteral("Supabase registry Google sign-in is required for Windows Drive backup.");
const QString kStoredSessionExpired = QStringLiteral(
    "The stored Google session has expired. Open clinic settings and sign in again to resume Drive sync.");
const QString kSessionExpired =
    QStringLiteral("The Google session has expired. Open clinic settings and connect Google Drive again.");
const QString kRefreshAccountDiffers = QStringLiteral(
    "The saved Google Drive permission belongs to a different account than this clinic now uses. Connect Google "
    "Drive again to resume backup.");
// Completed with the text of describeRegistryAuthFailure before it is recorded.
const QString kRegistrySessionPrefix = QStringLiteral("Google sign-in could not establish the clinic registry session: ");

// The kStatus sentences are returned in the status message; they do not touch lastError.
const QString kStatusClientIdRequired = QStringLiteral("Web OAuth client ID is required before Drive backup can connect.");
const QString kStatusUnreadable = QStringLiteral("Could not read this device\u2019s Drive permission. Try again.");
const QString kStatusDisconnected = QStringLiteral("Google Drive is disconnected on this device.");
const QString kStatusAwaitingAuthorization = QStringLiteral("Google Drive is available after current device authorization.");
const QString kStatusConnected = QStringLiteral("Connected");
const QString kStatusNeedsAdminSignIn = QStringLiteral("Google Drive backup needs clinic admin sign-in.");
const QString kStatusRegistryRequired = QStringLiteral("Supabase registry Google sign-in is required on Windows.");

// Settings earlier versions kept Drive tokens in; never filled again, emptied on every change.
const char* const kLeftoverTokenSettings[] = {"google_drive_access_token", "google_drive_refresh_token",
                                              "google_drive_token_expiry"};

// Used for comparing accounts only, so case and outer spaces do not count as a difference; stored
// and shown e-mails keep their own form.
QString folded(const QString& email) { return TextUtils::trim(email).toLower(); }

}  // namespace

// The state behind one set of ports. It is shared because a detached refresh thread may outlive
// both the call that started it and the service's hold on this Core.
struct GoogleDriveAuthService::Core : std::enable_shared_from_this<GoogleDriveAuthService::Core> {
    // Consent is built from the member, since p has been moved from by then. This relies on ports
    // being declared before consent: members are initialised in declaration order.
    explicit Core(Ports p) : ports(std::move(p)), consent(ports.readConsentRecord, ports.writeConsentRecord) {}

    Ports ports;
    DriveConsentState consent;
    // Guards accessToken, expiresAt and lastError. It is not recursive, and no port is called
    // while it is held, so a slow port does not block readers of the token.
    mutable std::mutex mutex;
    QString accessToken;
    std::optional<Instant> expiresAt;
    std::optional<QString> lastError;

    const Clock& clock() const { return ports.clock ? *ports.clock : Clock::system(); }

    // Keeps the sentence for lastError. A logLine is passed when the sentence names an account,
    // and is then logged in its place.
    void record(const QString& sentence, const QString& logLine = QString())
    {
        {
            std::lock_guard lock(mutex);
            lastError = sentence;
        }
        HV_DEBUG("[GoogleDriveAuth] ", logLine.isEmpty() ? sentence : logLine);
    }
    void clearLastError()
    {
        std::lock_guard lock(mutex);
        lastError.reset();
    }
    // The caller must hold the mutex; usable() is the form that takes it. The comparison is
    // strict: a token expiring at 10:00:00 is no longer usable at exactly 10:00:00.
    bool usableLocked() const { return !accessToken.isEmpty() && expiresAt && clock().now() < *expiresAt; }
    bool usable() const
    {
        std::lock_guard lock(mutex);
        return usableLocked();
    }
    void cache(const QString& token, Instant expiry)
    {
        std::lock_guard lock(mutex);
        // Overwrites the characters held so far before the new token takes their place.
        accessToken.fill(QChar(0));
        accessToken = token;
        expiresAt = expiry;
    }
    void dropToken()
    {
        std::lock_guard lock(mutex);
        accessToken.fill(QChar(0));
        accessToken.clear();
        expiresAt.reset();
    }
    void blankLeftoverTokens()
    {
        for (const char* key : kLeftoverTokenSettings)
            ports.writeSetting(QString::fromLatin1(key), QString());
    }
    QString setting(const char* key) const { return ports.readSetting(QString::fromLatin1(key)); }

    // Throws where innerRefresh answers false, so a sign-in is abandoned from any depth;
    // deriveCredential turns the exception into a recorded sentence.
    void requireConsent(const DriveConsentRequest& request) const
    {
        if (!consent.isCurrent(request))
            throw RegistryAuthRejected(RegistryAuthRejected::Reason::driveConsentChanged);
    }

    // Stores a sign-in's result as this device's Drive authorization, only while consent holds.
    void storeAuthorization(const DriveConsentRequest& request, const RegistrySignInResult& result)
    {
        consent.apply(request, [&] {
            // A browser sign-in lasts as long as the person needs, so consent may have been
            // withdrawn since the request began.
            requireConsent(request);
            // Thrown before anything is cached or written, so a result without a Drive token
            // leaves the earlier token and settings as they were.
            if (result.providerAccessToken.isEmpty())
                throw RegistryAuthRejected(RegistryAuthRejected::Reason::driveAuthorizationRequired);
            cache(result.providerAccessToken, result.expiresAtUtc);
            blankLeftoverTokens();
            if (!result.googleDisplayEmail.isEmpty()) {
                // Read before the write below replaces it, because recordDeviceAccount needs both
                // the new and the previous account. A result without an e-mail leaves the stored
                // one in place.
                const QString previous = setting(AccountEmailSetting);
                ports.writeSetting(QString::fromLatin1(AccountEmailSetting), result.googleDisplayEmail);
                if (ports.recordDeviceAccount)
                    ports.recordDeviceAccount(result.googleDisplayEmail, previous, true);
            }
            ports.writeSetting(QString::fromLatin1(ConnectedAtSetting), clock().now().toIsoString());
        });
    }

    // Renews the token through the desktop client without interaction. A false answer leaves the
    // cached token unchanged.
    bool innerRefresh(const DriveConsentRequest& request)
    {
        if (!consent.isCurrent(request) || !ports.desktop)
            return false;
        const std::optional<DesktopDriveToken> token = ports.desktop->refreshAccessToken();
        if (!token)
            return false;
        const QString stored = folded(setting(AccountEmailSetting));
        const QString given = folded(token->email.value_or(QString()));
        // Accounts are compared only when both are known; a missing e-mail on either side does not
        // reject the token.
        if (!stored.isEmpty() && !given.isEmpty() && stored != given) {
            ports.desktop->clearStoredConsent();
            record(kRefreshAccountDiffers);
            return false;
        }
        // The refresh may have taken a while; a token that arrives after consent changed is
        // discarded here.
        if (!consent.isCurrent(request))
            return false;
        cache(token->accessToken, token->expiresAt);
        return usable();
    }

    // The inner refresh within its limit; one that finishes later still updates the cache.
    bool silentRefresh(const DriveConsentRequest& request)
    {
        // Shared with the thread, so the promise still exists when the thread answers after this
        // function has returned.
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> answer = done->get_future();
        // Detached, so a slow refresh does not hold the caller beyond the limit. The thread owns a
        // reference to the Core and its own copy of the request.
        std::thread([self = shared_from_this(), request, done] {
            bool refreshed = false;
            // An exception leaving the thread would end the process, so any failure becomes a
            // false answer and set_value is still reached.
            try {
                refreshed = self->innerRefresh(request);
            } catch (...) {
            }
            done->set_value(refreshed);
        }).detach();
        // With the default limit of 8000 ms, a refresh that needs 9 s gives false here, yet its
        // token is cached a second later and serves the next usable() check.
        if (answer.wait_for(ports.silentRefreshLimit) != std::future_status::ready)
            return false;
        return answer.get();
    }

    // Checks the lease, restores or runs the registry sign-in, stores its token, then asks for
    // desktop consent where needed. Returns true with a usable token cached; consent itself is
    // enabled by the caller.
    bool deriveCredential(const DriveConsentRequest& request)
    {
        // Otherwise the sentence of an earlier failure would still be reported after this attempt
        // succeeds.
        clearLastError();
        try {
            // Without a lease in force background work stops at once, and so does staff's request
            // on a device the registry has not authorized; right after a start, while the gate
            // pass is still asking the registry, staff's request waits for its answer.
            if (request.interactive)
                ports.authorization->requireCurrentOnceRequested();
            else
                ports.authorization->requireCurrent();
        } catch (const ClinicalTransportAuthorizationRequired&) {
            HV_DEBUG("[GoogleDriveAuth] ", kUnavailableUntilAuthorized);
            record(kNotAuthorizedYet);
            return false;
        }
        if (!ports.registryConfigured) {
            record(kRegistryRequired);
            return false;
        }
        // Read before the sign-in, so that a revocation while the browser is open is noticed by
        // the check that follows it. Reading it afterwards would accept the changed revision as
        // the starting point.
        const std::optional<std::int64_t> revision = ports.authorization->authorizationRevision();
        try {
            // A saved session is tried first; the browser opens only when there is none and a
            // person asked.
            std::optional<RegistrySignInResult> result = ports.restoreSession ? ports.restoreSession() : std::nullopt;
            if (!result && request.interactive && ports.signIn)
                result = ports.signIn();
            if (!result) {
                record(kStoredSessionExpired);
                return false;
            }
            if (!revision)
                throw ClinicalTransportAuthorizationRequired();
            // Must come before storeAuthorization: when it throws, neither the token nor the
            // account settings have been written.
            ports.authorization->ensureUnrevokedSinceSettled(*revision);
            storeAuthorization(request, *result);
            // Asks for desktop consent only while none is stored, so later connects skip it. If it
            // yields no token, the registry's token cached above stays in use.
            if (request.interactive && ports.desktop && ports.desktop->hasDesktopClient()
                && !ports.desktop->hasStoredConsent()) {
                if (const std::optional<DesktopDriveToken> token = ports.desktop->connectInteractive()) {
                    const QString given = TextUtils::trim(token->email.value_or(QString()));
                    const QString clinic = TextUtils::trim(result->googleDisplayEmail);
                    // Compared without case, but the message shows both e-mails as given so the
                    // person can recognise them; the log gets the version without them.
                    if (!given.isEmpty() && !clinic.isEmpty() && given.toLower() != clinic.toLower()) {
                        ports.desktop->clearStoredConsent();
                        record(QStringLiteral("The Google Drive consent was given for ") + given
                                   + QStringLiteral(", but this clinic uses ") + clinic
                                   + QStringLiteral(". Connect again and choose the clinic account."),
                               QStringLiteral("The Google Drive consent was given for another account than the "
                                              "clinic's. Connect again and choose the clinic account."));
                        return false;
                    }
                    // The consent page also waits for a person, so consent is checked again before
                    // the desktop token replaces the registry's.
                    requireConsent(request);
                    cache(token->accessToken, token->expiresAt);
                }
            }
            requireConsent(request);
            if (usable())
                return true;
            // Reached when the token just stored has already expired, for example one from a
            // restored session.
            if (silentRefresh(request))
                return true;
            record(kSessionExpired);
            return false;
        } catch (const std::exception& failure) {
            const QString description = describeRegistryAuthFailure(failure);
            record(kRegistrySessionPrefix + description);
            return false;
        }
    }

    // Runs begin, derive, enable in that order. A request that consent does not admit gives false
    // without a new lastError.
    bool ensureAccessToken(bool interactive)
    {
        try {
            const std::optional<DriveConsentRequest> request = consent.begin(interactive);
            if (!request)
                return false;
            if (!deriveCredential(*request))
                return false;
            // Comes after the credential, so a failed connect does not switch consent on.
            if (!consent.enable(*request))
                return false;
            // Consent may have been switched off, or the token dropped, since it was derived.
            return consent.enabled() && usable();
        } catch (...) {
            // Catches what deriveCredential lets through, such as errors from the consent record,
            // so callers get false and not an exception.
            record(permissionUnconfirmed());
            return false;
        }
    }

    void clearConnection()
    {
        // Must be read before the settings are emptied; it is reported below as the previous
        // account, with broadcasting off.
        const QString previous = setting(AccountEmailSetting);
        if (ports.desktop)
            ports.desktop->clearStoredConsent();
        blankLeftoverTokens();
        ports.writeSetting(QString::fromLatin1(AccountEmailSetting), QString());
        ports.writeSetting(QString::fromLatin1(ConnectedAtSetting), QString());
        dropToken();
        if (ports.recordDeviceAccount)
            ports.recordDeviceAccount(QString(), previous, false);
    }

    // More than a read: it may restore the session, write the account settings and refresh the
    // token. It does not open the browser or enable consent.
    GoogleDriveAuthStatus status()
    {
        GoogleDriveAuthStatus out;
        if (TextUtils::trim(ports.registryGoogleClientId).isEmpty()) {
            out.configured = false;
            out.message = kStatusClientIdRequired;
            return out;
        }
        out.configured = true;
        std::optional<DriveConsentRequest> request;
        try {
            request = consent.begin(false);
        } catch (...) {
            out.message = kStatusUnreadable;
            return out;
        }
        if (!request) {
            out.message = kStatusDisconnected;
            return out;
        }
        const auto awaitingAuthorization = [&] {
            out.message = kStatusAwaitingAuthorization;
            return out;
        };
        try {
            ports.authorization->requireCurrent();
        } catch (const ClinicalTransportAuthorizationRequired&) {
            return awaitingAuthorization();
        }
        const std::optional<std::int64_t> revision = ports.authorization->authorizationRevision();
        const QString email = setting(AccountEmailSetting);
        // Evaluated afresh at each use, so the refresh is skipped when the restored session
        // already gave a usable token with consent enabled.
        const auto needsToken = [&] { return ports.registryConfigured && (!consent.enabled() || !usable()); };
        if (needsToken()) {
            // A failure here does not fail the status; it shows as not connected at the end.
            try {
                const std::optional<RegistrySignInResult> result =
                    ports.restoreSession ? ports.restoreSession() : std::nullopt;
                if (result && revision) {
                    ports.authorization->ensureUnrevokedSince(*revision);
                    storeAuthorization(*request, *result);
                }
            } catch (...) {
            }
        }
        if (needsToken()) {
            try {
                silentRefresh(*request);
            } catch (...) {
            }
        }
        if (!revision)
            return awaitingAuthorization();
        try {
            // Bounded by statusLeaseWait, 5000 ms by default, so an unsettled lease cannot hold
            // the status indefinitely.
            ports.authorization->ensureUnrevokedSinceSettled(
                *revision, std::chrono::duration_cast<std::chrono::milliseconds>(ports.statusLeaseWait));
        } catch (const ClinicalTransportAuthorizationRequired&) {
            return awaitingAuthorization();
        }
        {
            // Read under one lock, so the connected flag and the expiry describe the same token.
            std::lock_guard lock(mutex);
            out.connected = usableLocked();
            out.expiresAt = expiresAt;
        }
        out.connected = out.connected && consent.enabled() && consent.isCurrent(*request);
        out.configured = ports.registryConfigured;
        if (!email.isEmpty())
            out.accountEmail = email;
        // With the registry configured but the token expired, this gives the admin sign-in
        // sentence; the last one is for a build without the registry.
        out.message = out.connected           ? kStatusConnected
                      : ports.registryConfigured ? kStatusNeedsAdminSignIn
                                                 : kStatusRegistryRequired;
        return out;
    }
};

GoogleDriveAuthService::GoogleDriveAuthService() = default;

GoogleDriveAuthService::GoogleDriveAuthService(Ports ports) { setPorts(std::move(ports)); }

GoogleDriveAuthService::~GoogleDriveAuthService() = default;

// Without authorization, readSetting or writeSetting there is no Core, and the service answers as
// not connected. Calls already running finish on the old Core.
void GoogleDriveAuthService::setPorts(Ports ports)
{
    std::shared_ptr<Core> next;
    if (ports.authorization && ports.readSetting && ports.writeSetting)
        next = std::make_shared<Core>(std::move(ports));
    std::lock_guard lock(_mutex);
    _core = std::move(next);
}

// Hands out a copy of the pointer, so callers do their blocking work without holding the service's
// mutex.
std::shared_ptr<GoogleDriveAuthService::Core> GoogleDriveAuthService::core() const
{
    std::lock_guard lock(_mutex);
    return _core;
}

bool GoogleDriveAuthService::hasAccountSource() const { return core() != nullptr; }

bool GoogleDriveAuthService::ensureAccessToken(bool interactive, bool /*forceRefresh*/)
{
    const std::shared_ptr<Core> c = core();
    return c && c->ensureAccessToken(interactive);
}

std::optional<GoogleDriveAccessProvider::Credential> GoogleDriveAuthService::currentAccessCredential()
{
    const std::shared_ptr<Core> c = core();
    if (!c || !c->ensureAccessToken(false))
        return std::nullopt;
    std::lock_guard lock(c->mutex);
    // Another thread may have dropped the token since the call above. Passing this check under the
    // same lock also guarantees that expiresAt holds a value.
    if (!c->usableLocked())
        return std::nullopt;
    return Credential{c->accessToken, *c->expiresAt};
}

void GoogleDriveAuthService::clearInvalidAccessToken(const QString& accessToken)
{
    const std::shared_ptr<Core> c = core();
    if (!c || accessToken.isEmpty())
        return;
    {
        std::lock_guard lock(c->mutex);
        // Drops only the token the caller saw refused. If a request failed with token A while a
        // refresh cached token B, B is kept.
        if (c->accessToken == accessToken) {
            c->accessToken.fill(QChar(0));
            c->accessToken.clear();
            c->expiresAt.reset();
        }
    }
    // The token in memory is already gone, so a HalvyraError from the settings store is logged by
    // type and not passed on.
    try {
        c->blankLeftoverTokens();
    } catch (const HalvyraError& e) {
        HV_DEBUG("[GoogleDriveAuth] ", QStringLiteral("leftover token settings not cleared (") + QString::fromLatin1(e.typeName())
                                 + QLatin1Char(')'));
    }
}

void GoogleDriveAuthService::disconnect()
{
    const std::shared_ptr<Core> c = core();
    if (!c)
        return;
    // The first callback empties the stored connection; the second stops current use, cancelling
    // requests before the token is dropped. Both hold the Core, so a setPorts meanwhile does not
    // destroy it.
    c->consent.disable([c] { c->clearConnection(); },
                       [c] {
                           if (c->ports.cancelAuthorizedRequests)
                               c->ports.cancelAuthorizedRequests();
                           c->dropToken();
                       });
}

GoogleDriveAuthStatus GoogleDriveAuthService::status()
{
    const std::shared_ptr<Core> c = core();
    if (!c) {
        GoogleDriveAuthStatus out;
        out.message = kStatusClientIdRequired;
        return out;
    }
    return c->status();
}

std::optional<QString> GoogleDriveAuthService::lastError() const
{
    const std::shared_ptr<Core> c = core();
    if (!c)
        return std::nullopt;
    std::lock_guard lock(c->mutex);
    return c->lastError;
}
