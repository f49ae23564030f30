/*
 * Keeps the staff roster as JSON in a device setting and the signed-in user in memory, and decides
 * access from both. The roster is decoded afresh for each question, so a change counts at once.
 * Roster changes read the list, alter it and pass it to _save, which writes before it tells
 * anyone; sign-in and sign-out go through setCurrent, which revokes grants before it tells anyone.
 * The mutex guards the in-memory fields alone and is released before backend functions or
 * listeners run, so these can call current() without deadlocking on it.
 */
#include "services/clinic_users/clinic_user_store.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/halvyra_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/app_event_bus.h"
#include "services/clinic_users/clinic_access_log.h"
#include "services/clinic_users/clinic_pin.h"

#include <QSet>

const QString ClinicUserStore::kSettingKey = QStringLiteral("clinic_users_v1");
const QString ClinicUserStore::kUnreadable = QStringLiteral("Clinic staff roster could not be read.");
const QString ClinicUserStore::kUserChangedEvent = QStringLiteral("clinic_user_changed");

ClinicUserStore::ClinicUserStore(Backend backend, const Clock& clock) : _backend(std::move(backend)), _attempts(clock)
{
    // Uses the member, since the parameter of nearly the same name has already been moved from.
    attachPinStorage(_backend);
}

ClinicUserStore& ClinicUserStore::shared()
{
    // Starts with an empty backend: until configure runs, the roster reads as empty, no capability
    // is refused and a roster change throws.
    static ClinicUserStore store(Backend{}, Clock::system());
    return store;
}

void ClinicUserStore::configure(Backend backend)
{
    // Must come before the move below, which would leave no functions here to copy.
    attachPinStorage(backend);
    std::lock_guard lock(_mutex);
    _backend = std::move(backend);
}

void ClinicUserStore::attachPinStorage(const Backend& b)
{
    ClinicPinAttempts::Storage storage;
    // Needs both functions; with either one absent an empty storage is attached and the counts
    // live in memory only. The lambdas hold their own copies, so they do not depend on _backend.
    if (b.getSetting && b.saveSetting) {
        storage.load = [get = b.getSetting] { return get(ClinicPinAttempts::kSettingKey); };
        storage.save = [save = b.saveSetting](const QString& text) { save(ClinicPinAttempts::kSettingKey, text); };
    }
    _attempts.attachStorage(std::move(storage));
}

void ClinicUserStore::announce(const Backend& b)
{
    if (b.bus)
        b.bus->emit(kUserChangedEvent);
}

// Returns a copy, so that callers can use the functions without the lock and a configure in the
// meantime cannot swap them halfway through an operation.
ClinicUserStore::Backend ClinicUserStore::backend() const
{
    std::lock_guard lock(_mutex);
    return _backend;
}

// One bad entry rejects the whole roster. Skipping it instead could drop the only user with a PIN,
// which would make the device look ungated, and the next save would erase that user for good.
QList<ClinicUser> ClinicUserStore::decode(const QString& text)
{
    // A setting that was never stored, or is blank, is an empty roster and not an error; this is
    // how a new device starts.
    if (TextUtils::trim(text).isEmpty())
        return {};
    const auto fail = [] { return FormatError(kUnreadable); };
    const JsonReader::Result parsed = JsonReader::read(text.toUtf8());
    if (!parsed || !parsed.value.isArray())
        throw fail();
    QList<ClinicUser> users;
    QSet<QString> ids;
    const JsonArray& array = parsed.value.toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
        const JsonObject* object = array.at(i).objectPtr();
        if (!object)
            throw fail();
        const JsonValue* id = object->find(QStringLiteral("id"));
        const JsonValue* name = object->find(QStringLiteral("name"));
        if (!id || !id->isString() || !name || !name->isString())
            throw fail();
        const JsonValue* active = object->find(QStringLiteral("active"));
        if (active && !active->isBool())
            throw fail();
        const JsonValue* role = object->find(QStringLiteral("role"));
        const JsonValue* salt = object->find(QStringLiteral("pin_salt"));
        const JsonValue* hash = object->find(QStringLiteral("pin_hash"));
        // These fields may be absent, but one that is present with the wrong type makes the roster
        // unreadable.
        for (const JsonValue* optional : {role, salt, hash})
            if (optional && !optional->isString())
                throw fail();
        ClinicUser user;
        user.id = TextUtils::trim(*id->stringPtr());
        user.name = TextUtils::trim(*name->stringPtr());
        // Compared after trimming, so "a1" and " a1 " are duplicates. The searches by id elsewhere
        // rely on ids being unique.
        if (user.id.isEmpty() || user.name.isEmpty() || ids.contains(user.id))
            throw fail();
        // A missing role becomes assistant, the role with fewer rights.
        user.role = ClinicRoles::fromWire(role ? *role->stringPtr() : QString());
        user.active = !(active && active->toBool() == false);
        user.pinSalt = salt ? *salt->stringPtr() : QString();
        user.pinHash = hash ? *hash->stringPtr() : QString();
        // Salt and hash are both set or both empty. Half a pair would make hasPin false and
        // silently take the user out of the sign-in.
        if (user.pinSalt.isEmpty() != user.pinHash.isEmpty())
            throw fail();
        ids.insert(user.id);
        users.append(user);
    }
    return users;
}

// Writes all six fields even when empty; a user without a PIN gets two empty strings, which decode
// accepts as a pair.
QString ClinicUserStore::encode(const QList<ClinicUser>& users)
{
    JsonArray array;
    for (const ClinicUser& user : users) {
        JsonObject object;
        object.insert(QStringLiteral("id"), user.id);
        object.insert(QStringLiteral("name"), user.name);
        object.insert(QStringLiteral("role"), ClinicRoles::wireName(user.role));
        object.insert(QStringLiteral("active"), user.active);
        object.insert(QStringLiteral("pin_salt"), user.pinSalt);
        object.insert(QStringLiteral("pin_hash"), user.pinHash);
        array.append(std::move(object));
    }
    return QString::fromUtf8(JsonWriter::write(JsonValue(std::move(array))));
}

QList<ClinicUser> ClinicUserStore::list()
{
    const Backend b = backend();
    const std::optional<QString> stored = b.getSetting ? b.getSetting(kSettingKey) : std::nullopt;
    return decode(stored.value_or(QString()));
}

void ClinicUserStore::_save(const QList<ClinicUser>& users)
{
    const Backend b = backend();
    if (!b.saveSetting)
        throw FormatError(kUnreadable);
    // If this throws, the revision stays as it was and nobody is told of a change that did not
    // happen. Listeners run after the revision has been raised, so they read the new one.
    b.saveSetting(kSettingKey, encode(users));
    {
        std::lock_guard lock(_mutex);
        _revision += 1;
    }
    _rosterListeners.notify();
    announce(b);
}

void ClinicUserStore::_log(const QString& action, const QString& entityType, const QString& entityId)
{
    const Backend b = backend();
    if (!b.accessLog)
        return;
    // Taken at the moment of logging, so callers must log while the person concerned is still, or
    // already, the signed-in user.
    const std::optional<ClinicUser> who = current();
    try {
        // The entity id goes before its type here, the reverse of this method's own parameters. A
        // failure is only noted in the debug log, so it does not fail the action being logged.
        b.accessLog->append(action, entityId, entityType, who ? who->id : QString(), who ? who->name : QString());
    } catch (...) {
        HV_DEBUG("ClinicUsers: ", QStringLiteral("access log append failed type=")
                                          + HalvyraError::typeNameOf(std::current_exception()));
    }
}

void ClinicUserStore::recordReported(const QString& action, const QString& entityType, const QString& entityId)
{
    const Backend b = backend();
    if (!b.accessLog)
        throw StateError(QStringLiteral("access_log_unavailable"));
    const std::optional<ClinicUser> who = current();
    b.accessLog->append(action, entityId, entityType, who ? who->id : QString(), who ? who->name : QString());
}

std::shared_ptr<ClinicAccessLog> ClinicUserStore::accessLog() const { return backend().accessLog; }

void ClinicUserStore::record(const QString& action, const QString& entityType, const QString& entityId)
{
    _log(action, entityType, entityId);
}

// An id that is not on the roster is treated like no id: the user is added under a fresh UUID, not
// under the one given.
std::optional<ClinicUser> ClinicUserStore::save(const std::optional<QString>& id, const QString& name,
                                                const std::optional<QString>& pin, ClinicRole role)
{
    const QString trimmedName = TextUtils::trim(name);
    if (trimmedName.isEmpty())
        return std::nullopt;
    if (!signedInMayManageUsers())
        return std::nullopt;
    QList<ClinicUser> users = list();
    qsizetype index = -1;
    if (id) {
        for (qsizetype i = 0; i < users.size(); ++i)
            if (users[i].id == *id)
                index = i;
    }
    // Stopped users take up places too. With 12 on the roster a new one is refused, while the
    // existing 12 can still be edited.
    if (index < 0 && users.size() >= kMaxUsers)
        return std::nullopt;
    std::optional<ClinicPin::Derived> derived;
    if (pin) {
        // Derived before the list is touched, so a malformed PIN leaves everything as it was.
        derived = ClinicPin::derive(*pin);
        if (!derived)
            return std::nullopt;
    }
    ClinicUser saved;
    if (index < 0) {
        saved.id = SecureRandom::uuidV4();
        saved.name = trimmedName;
        saved.role = role;
        saved.active = true;
        if (derived) {
            saved.pinSalt = derived->salt;
            saved.pinHash = derived->hash;
        }
        users.append(saved);
    } else {
        const ClinicUser& existing = users[index];
        // Passing true makes an edit also restore a stopped user's access. Salt and hash are
        // replaced together or both kept.
        saved = existing.copyWith(true, trimmedName, role, derived ? std::optional(derived->salt) : std::nullopt,
                                  derived ? std::optional(derived->hash) : std::nullopt);
        users[index] = saved;
    }
    _save(users);
    // The signed-in user's own record follows the change.
    {
        std::lock_guard lock(_mutex);
        // Set directly and not through setCurrent: editing the record is not a new sign-in, so the
        // serial stays and no grants are revoked.
        if (_current && _current->id == saved.id)
            _current = saved;
    }
    _log(QStringLiteral("manage_users"), QString(), saved.id);
    return saved;
}

bool ClinicUserStore::signedInMayManageUsers()
{
    // Nobody signed in on a gated device sees nothing but the sign-in gate; whoever is signed in
    // changes the roster only while the capability rule lets them.
    return !current() || can(ClinicCapability::manageUsers);
}

// The user stays on the roster with their PIN and merely becomes inactive; false means that the id
// is unknown or the caller may not do this. Stopping an already stopped user writes again and
// returns true.
bool ClinicUserStore::deactivate(const QString& id)
{
    if (!signedInMayManageUsers())
        return false;
    QList<ClinicUser> users = list();
    qsizetype index = -1;
    for (qsizetype i = 0; i < users.size(); ++i)
        if (users[i].id == id)
            index = i;
    if (index < 0)
        return false;
    users[index] = users[index].copyWith(false);
    _save(users);
    const std::optional<ClinicUser> who = current();
    if (who && who->id == id) {
        // Caches are cleared before setCurrent, so listeners told of the change do not find the
        // stopped user's data there.
        const Backend b = backend();
        if (b.clearSensitiveCaches)
            b.clearSensitiveCaches();
        setCurrent(std::nullopt);
    }
    _log(QStringLiteral("manage_users"), QString(), id);
    return true;
}

ClinicUserStore::SignInAttempt ClinicUserStore::attemptSignIn(const QString& userId, const QString& pin)
{
    SignInAttempt attempt;
    const QList<ClinicUser> users = list();
    const ClinicUser* found = nullptr;
    for (const ClinicUser& user : users)
        if (user.id == userId)
            found = &user;
    // An unknown id gets the same result as a wrong PIN, no user and no wait, and no attempt is
    // counted for it.
    if (!found)
        return attempt;
    // Asked before the PIN is looked at, so during a wait even the right PIN is not accepted and
    // no further failure is counted.
    attempt.waitSeconds = _attempts.secondsUntilAllowed(userId);
    if (attempt.waitSeconds > 0)
        return attempt;
    // A stopped user fails without the costly PIN check, and the attempt still counts as a
    // failure.
    if (!found->active || !ClinicPin::matches(*found, pin)) {
        _attempts.recordFailure(userId);
        return attempt;
    }
    _attempts.recordSuccess(userId);
    // Comes before the log call, so that the sign-in entry carries the name of the user who just
    // signed in.
    setCurrent(*found);
    _log(QStringLiteral("sign_in"), QString(), QString());
    attempt.user = *found;
    return attempt;
}

std::optional<ClinicUser> ClinicUserStore::signIn(const QString& userId, const QString& pin)
{
    return attemptSignIn(userId, pin).user;
}

void ClinicUserStore::signOut()
{
    if (!current())
        return;
    const Backend b = backend();
    // An exception is held back until the user has been cleared, so a failing callback cannot
    // leave them signed in; the caller still receives it afterwards.
    std::exception_ptr failure;
    try {
        if (b.clearDentalModuleAuthorityResolver)
            b.clearDentalModuleAuthorityResolver();
        if (b.clearSensitiveCaches)
            b.clearSensitiveCaches();
        // Logged while the user is still set, otherwise the entry would name nobody.
        _log(QStringLiteral("sign_out"), QString(), QString());
    } catch (...) {
        failure = std::current_exception();
    }
    setCurrent(std::nullopt);
    if (failure)
        std::rethrow_exception(failure);
}

bool ClinicUserStore::isGated()
{
    try {
        for (const ClinicUser& user : list())
            if (user.isGated())
                return true;
        return false;
    } catch (...) {
        // An unreadable roster counts as gated, since it may hold users with PINs.
        return true;
    }
}

// One rule covers every capability, so the argument plays no part in the answer.
bool ClinicUserStore::can(ClinicCapability)
{
    try {
        const QList<ClinicUser> users = list();
        bool gated = false;
        for (const ClinicUser& user : users)
            gated = gated || user.isGated();
        if (!gated)
            return true;
        const std::optional<ClinicUser> who = current();
        if (!who)
            return false;
        // The roster decides, not the copy in _current: a signed-in doctor who has since been made
        // an assistant, stopped or removed is refused from the next question on.
        for (const ClinicUser& user : users)
            if (user.id == who->id)
                return user.isGated() && user.role == ClinicRole::doctor;
        return false;
    } catch (...) {
        return false;
    }
}

std::optional<ClinicUser> ClinicUserStore::current() const
{
    std::lock_guard lock(_mutex);
    return _current;
}

std::int64_t ClinicUserStore::rosterRevision() const
{
    std::lock_guard lock(_mutex);
    return _revision;
}

std::uint64_t ClinicUserStore::signInSerial() const
{
    std::lock_guard lock(_mutex);
    return _signInSerial;
}

// Every sign-in and sign-out passes through here. If the same unchanged user signs in again, the
// serial goes from, say, 4 to 5, but no grants are revoked and no listener runs; clearing when
// nobody is signed in does nothing.
void ClinicUserStore::setCurrent(std::optional<ClinicUser> user)
{
    bool changed = false;
    {
        std::lock_guard lock(_mutex);
        // Compares whole records, so the same person with a new name, role or PIN counts as a
        // change.
        changed = _current != user;
        if (changed || user)
            ++_signInSerial;
        _current = std::move(user);
    }
    if (!changed)
        return;
    const Backend b = backend();
    if (b.revokePrivilegedGrants) {
        // Runs before the listeners, so that screens checking access again do not meet the
        // previous user's grants. A failure here is logged and must not keep them from being told.
        try {
            b.revokePrivilegedGrants();
        } catch (...) {
            HV_DEBUG("ClinicUsers: ", QStringLiteral("privileged grant revocation failed type=")
                                              + HalvyraError::typeNameOf(std::current_exception()));
        }
    }
    _userListeners.notify();
    announce(b);
}

int ClinicUserStore::onCurrentUserChanged(std::function<void()> listener) { return _userListeners.add(std::move(listener)); }
int ClinicUserStore::onRosterChanged(std::function<void()> listener) { return _rosterListeners.add(std::move(listener)); }
void ClinicUserStore::removeCurrentUserListener(int handle) { _userListeners.remove(handle); }
void ClinicUserStore::removeRosterListener(int handle) { _rosterListeners.remove(handle); }

void ClinicUserStore::resetForTests()
{
    {
        // Bypasses setCurrent, so no listener runs, no grant is revoked and the serial does not
        // move.
        std::lock_guard lock(_mutex);
        _current.reset();
    }
    _attempts.clear();
}
