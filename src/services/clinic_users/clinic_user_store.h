#pragma once

#include "services/clinic_users/clinic_pin_attempts.h"
#include "services/clinic_users/clinic_user.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/listener_list.h"

class AppEventBus;
class ClinicAccessLog;
class Clock;

// The device's staff roster, the signed-in staff user and the capability rule.
//  - The roster is the device setting "clinic_users_v1": a compact JSON array of
//    {"id","name","role","active","pin_salt","pin_hash"} in roster order; at most 12 users,
//    stopped users included. It is never synced and never rewritten by a read.
//  - Until at least one active user has a PIN the device does not ask who is using it and
//    every capability is open; afterwards guarded actions need a signed-in active doctor.
//  - A roster that cannot be read keeps the device gated and refuses every capability.
//  - Wrong PINs are limited per user (ClinicPinAttempts): after five in a row each further
//    attempt waits a growing delay, and the PIN is not checked meanwhile. The counts are kept
//    in the device setting "clinic_pin_attempts_v1", so a restart does not reset them.
//  - Every change of the signed-in user or of the roster is announced on the bus as
//    kUserChangedEvent (after the change), so that open screens check access again.
// One process-wide instance (`shared`), configured once at start-up with the settings and the
// access log; every operation is synchronous and runs off the UI thread (a PIN check stretches
// for 120,000 iterations). Roster changes are read-modify-write without a lock: callers let one
// change finish before they start the next.
class ClinicUserStore {
public:
    static constexpr int kMaxUsers = 12;
    static const QString kSettingKey;  // "clinic_users_v1"
    static const QString kUnreadable;  // "Clinic staff roster could not be read."
    static const QString kUserChangedEvent;  // "clinic_user_changed"

    struct Backend {
        std::function<std::optional<QString>(const QString& key)> getSetting;
        std::function<void(const QString& key, const QString& value)> saveSetting;
        std::shared_ptr<ClinicAccessLog> accessLog;
        // Clears the sensitive in-memory caches (stopping the signed-in user, signing out).
        std::function<void()> clearSensitiveCaches;
        // Drops the dental module authority resolver on sign-out.
        std::function<void()> clearDentalModuleAuthorityResolver;
        // Ends every privileged grant and session (the bill payment session among them) when
        // the signed-in user changes: a sign-out, a sign-in as somebody else, the signed-in user
        // stopped. A grant confirmed by one user never serves the next.
        std::function<void()> revokePrivilegedGrants;
        // Where kUserChangedEvent goes (none: nowhere).
        AppEventBus* bus = nullptr;
    };

    // What a sign-in attempt came to.
    struct SignInAttempt {
        std::optional<ClinicUser> user;  // set when signed in
        std::int64_t waitSeconds = 0;    // > 0: too many wrong PINs, nothing was checked
    };

    ClinicUserStore(Backend backend, const Clock& clock);
    static ClinicUserStore& shared();
    void configure(Backend backend);

    // Throws FormatError kUnreadable for a stored roster that does not decode.
    QList<ClinicUser> list();
    static QList<ClinicUser> decode(const QString& text);
    static QString encode(const QList<ClinicUser>& users);

    // No id adds a user; no PIN keeps the current PIN. None for an empty name, a PIN that is
    // not well formed, a full roster, and a signed-in user who may not manage users (an
    // assistant, or a user stopped meanwhile); nothing is written then. deactivate refuses the
    // last with false as well.
    std::optional<ClinicUser> save(const std::optional<QString>& id, const QString& name, const std::optional<QString>& pin,
                                   ClinicRole role);
    bool deactivate(const QString& id);
    std::optional<ClinicUser> signIn(const QString& userId, const QString& pin);
    SignInAttempt attemptSignIn(const QString& userId, const QString& pin);
    void signOut();

    bool isGated();
    bool can(ClinicCapability capability);
    void record(const QString& action, const QString& entityType = QString(), const QString& entityId = QString());
    // As record, for an entry whose loss must not go unnoticed: a failure to write it (or no
    // access log to write it to) reaches the caller.
    void recordReported(const QString& action, const QString& entityType, const QString& entityId);

    std::optional<ClinicUser> current() const;
    // Raised by every sign-in and sign-out (a second sign-in of the same user included), so
    // that work started under one sign-in can tell it from any later one.
    std::uint64_t signInSerial() const;
    std::int64_t rosterRevision() const;
    ClinicPinAttempts& pinAttempts() { return _attempts; }

    // Called on the thread that made the change; UI listeners hop to their own thread.
    int onCurrentUserChanged(std::function<void()> listener);
    int onRosterChanged(std::function<void()> listener);
    void removeCurrentUserListener(int handle);
    void removeRosterListener(int handle);

    // Tests: forget the signed-in user and the attempt counts.
    void resetForTests();
    // The access log the store writes its entries to (the users screen reads the same one).
    std::shared_ptr<ClinicAccessLog> accessLog() const;

private:
    bool signedInMayManageUsers();
    void _save(const QList<ClinicUser>& users);
    void _log(const QString& action, const QString& entityType, const QString& entityId);
    void setCurrent(std::optional<ClinicUser> user);
    void announce(const Backend& b);
    void attachPinStorage(const Backend& b);
    Backend backend() const;

    mutable std::mutex _mutex;
    Backend _backend;
    std::optional<ClinicUser> _current;
    std::uint64_t _signInSerial = 0;
    std::int64_t _revision = 0;
    ClinicPinAttempts _attempts;
    ListenerList<> _userListeners;
    ListenerList<> _rosterListeners;
};
