#pragma once

#include "runtime/instant.h"
#include "services/registry/registered_presence_key.h"
#include "services/registry/registry_session.h"
#include "services/clinic_users/clinic_role.h"
#include "services/security/high_risk_action_kind.h"
#include "services/security/privileged_action_grant.h"
#include "services/security/privileged_action_session.h"
#include "services/security/sealed_action_receipt.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class DefaultRegistryLifecycleCoordinator;
class DeviceKeyGateway;
class DeviceSignatureVerifier;
class PrivilegedReceiptKeyVault;
class ProtocolV2Crypto;

// The one gate for local high-risk actions (exports and backups, restores, imports, bill
// payment changes, ...). `authorize` checks that this device stands as an authorized
// administrator of the clinic's registry, asks the person at the device to confirm with the
// user-presence key, checks that signature against the device's registered presence key, and
// returns a single-use grant valid for 30 s, bound to the action's kind and digest; the caller
// redeems it with `consume` just before it changes anything. Bill payment changes run in a
// 15-minute privileged session opened by one such grant (`openSession`), each change sealed
// into a numbered receipt (`seal`).
//
// Presence: the key holder must be hardware-backed (a software holder signs without asking
// anyone, so it never grants), and the returned signature must verify against the registered
// presence key given by `setRegisteredPresenceKey`; otherwise "presence_unavailable" or
// "presence_failed".
//
// Offline standing: when the registry cannot be reached (time-out, no connection, a 5xx),
// the guard may stand on the last authorized administrator session it confirmed with the
// registry itself, for at most kOfflineStandingSeconds, and only for the local actions a
// clinic needs offline (kindAllowedOffline: bill payment changes, exports and backups,
// restores). A registry refusal, a session that is not an authorized administrator, a
// stored denial of the lifecycle coordinator, `revokeAdministratorStanding`, disarming,
// `configure` and `setRegistryLifecycle` drop that standing.
//
// Staff: the kinds that carry one of the staff roster's capabilities (exports of patient data,
// the record copy, erasure, the retention policy; `staffCapabilityFor`) are refused with
// "doctor_required" before anything else, and again at `consume`, unless the staff check set by
// `setStaffCapabilityCheck` answers yes (the signed-in doctor, or a device without a roster).
//
// Every refusal is PrivilegedActionDenied with its code. Thread-safe: calls may come from any
// thread; the presence prompt and the registry refreshes run without the lock held.
class PrivilegedActionGuard {
public:
    using ClockSource = std::function<Instant()>;
    using RandomSource = std::function<QByteArray(qsizetype)>;
    // This device's presence key as registered with the clinic's registry, for the session's
    // device; nothing when no registration is known.
    using RegisteredPresenceKeySource = std::function<std::optional<RegisteredPresenceKey>(const RegistrySession&)>;

    static constexpr std::int64_t kGrantLifetimeSeconds = 30;
    static constexpr std::int64_t kPromptTimeoutSeconds = 60;
    static constexpr std::int64_t kOfflineStandingSeconds = 24 * 3600;
    static constexpr int kMaximumTargetUnits = 512;
    static const char* const kPresenceDomain;  // "Halvyra/v2/privileged-local-action"

    // The process-wide guard.
    static PrivilegedActionGuard& instance();

    PrivilegedActionGuard();
    ~PrivilegedActionGuard();
    PrivilegedActionGuard(const PrivilegedActionGuard&) = delete;
    PrivilegedActionGuard& operator=(const PrivilegedActionGuard&) = delete;

    // Installs the collaborators, detaches the registry, disarms and clears everything.
    void configure(std::shared_ptr<const ProtocolV2Crypto> primitives, std::shared_ptr<DeviceKeyGateway> gateway,
                   ClockSource clock, RandomSource random);
    // Attaches the registry lifecycle coordinator (may be null) and clears grants and sessions.
    void setRegistryLifecycle(std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle);
    void setRegisteredPresenceKey(RegisteredPresenceKeySource source);
    // Who at the device may do what (ClinicUserStore::can); without one every kind is open.
    void setStaffCapabilityCheck(std::function<bool(ClinicCapability)> check);
    // The staff capability a kind needs, none for a kind every signed-in user may confirm.
    static std::optional<ClinicCapability> staffCapabilityFor(HighRiskActionKind kind);
    static const char* const kDoctorRequired;  // "doctor_required"
    // The vault that keeps session keys verifiable; sessions cannot open without one.
    void setReceiptKeyVault(std::shared_ptr<const PrivilegedReceiptKeyVault> vault);
    // A change of state clears grants and sessions; arming seeds the offline standing from the
    // lifecycle coordinator's held session when that is an authorized administrator session.
    void setArmed(bool armed);
    bool isArmed() const;
    // Clears every outstanding grant and session (registry teardown).
    void revokeGrants();
    // revokeGrants, and the offline standing goes too (the device lost its administrator flag).
    void revokeAdministratorStanding();

    PrivilegedActionGrant authorize(HighRiskActionKind kind, QByteArrayView postMutationDigest,
                                    const QString& targetId, const QString& targetType);
    void consume(const PrivilegedActionGrant& grant, HighRiskActionKind kind, QByteArrayView digest);
    // SHA-256 of the text's UTF-8 bytes.
    QByteArray digestUtf8(const QString& text) const;

    // The live session for bill payment changes, or a new one (one presence prompt).
    std::shared_ptr<PrivilegedActionSession> openSession();
    SealedActionReceipt seal(const std::shared_ptr<PrivilegedActionSession>& session, QByteArrayView digest,
                             const QString& targetId);

    // Non-empty, no surrounding white space, at most 512 UTF-16 units, no unit below 32 or 127.
    static bool isCanonicalTarget(const QString& text);
    static bool kindAllowedOffline(HighRiskActionKind kind);

private:
    struct Standing {
        RegistrySession session;
        Instant confirmedAt;
    };
    struct Collaborators;
    // Refreshes the registry session (or, offline, takes the standing); the session must be an
    // authorized administrator session.
    RegistrySession requireAdministrator(const Collaborators& c, HighRiskActionKind kind);
    void consumeLocked(const PrivilegedActionGrant& grant, HighRiskActionKind kind, QByteArrayView digest);
    void clearLocked();
    // A clearing that revokes: also refuses the authorizations whose prompt is open.
    void revokeLocked();
    void dropStandingLocked();
    void requireStaffCapability(HighRiskActionKind kind) const;

    mutable std::mutex _mutex;
    std::shared_ptr<const ProtocolV2Crypto> _primitives;
    std::shared_ptr<DeviceKeyGateway> _gateway;
    ClockSource _clock;
    RandomSource _random;
    std::shared_ptr<DefaultRegistryLifecycleCoordinator> _lifecycle;
    RegisteredPresenceKeySource _registeredPresenceKey;
    std::function<bool(ClinicCapability)> _staffCan;
    std::shared_ptr<const PrivilegedReceiptKeyVault> _vault;
    const DeviceSignatureVerifier* _verifier;
    bool _armed = false;
    // Raised by every clearing, so that a session that started before one cannot outlive it.
    std::uint64_t _epoch = 0;
    // Raised by the clearings that revoke (start-up, a new registry lifecycle, a revocation), so
    // that an authorization that started before one cannot leave a grant after it. A change of
    // the armed state is not one: the access gate disarms at the start of every pass and arms
    // again when the pass confirms the device, and a prompt open across that pass is decided by
    // the armed state and the registry standing at its end.
    std::uint64_t _revocations = 0;
    std::optional<Standing> _standing;
    // Raised whenever the standing is dropped, so that a refresh that started before cannot
    // put it back.
    std::uint64_t _standingEpoch = 0;
    std::map<QString, PrivilegedActionGrant> _grants;
    std::map<HighRiskActionKind, std::shared_ptr<PrivilegedActionSession>> _sessions;
};

// The clause a screen puts after its own lead-in for a presence denial code ("the
// confirmation was cancelled", ...); nothing for any other code.
std::optional<QString> describePresenceDenial(const QString& code);
