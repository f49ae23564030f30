/*
 * Keeps the adopted peers, their authority and the bound floor store under _mutex, and installs a
 * new roster once the store has accepted its floor. Floor writes run under _persistMutex with
 * _mutex released, so readers do not wait for the database; code that holds both takes
 * _persistMutex first. A loss of authority raises _authorityRevision, which tells an adoption
 * still writing that its result is void. forgetAndDrainAuthority blocks adoptions until the rebind
 * is cancelled or carried out.
 */
#include "services/sync/sync_admission_roster.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "services/sync/sqlite_sync_admission_authority_floor_store.h"

// The clock is held by reference and must outlive the roster. _peers starts as an empty set, not
// null, so it can be read without a null check.
SyncAdmissionRoster::SyncAdmissionRoster(const Clock& clock)
    : _clock(clock), _peers(std::make_shared<SyncAdmissionRosterPeers>())
{
}

SyncAdmissionRoster::~SyncAdmissionRoster() = default;

std::int64_t SyncAdmissionRoster::nowMs() const { return _clock.now().micros() / 1000; }

// Staleness is judged at each read and clears nothing. Six hours are 21600000 ms: adopted at 1000,
// the peers count until 21600999 and are stale at 21601000. The caller's snapshot stays unchanged
// when another roster is adopted.
std::shared_ptr<const SyncAdmissionRosterPeers> SyncAdmissionRoster::current() const
{
    const std::int64_t now = nowMs();
    std::lock_guard lock(_mutex);
    const std::int64_t maxAgeMs = std::chrono::duration_cast<std::chrono::milliseconds>(MaxAge).count();
    // A clock that went back before the adoption counts as stale as well.
    if (_peers->isEmpty() || now < _adoptedAtMs || now - _adoptedAtMs >= maxAgeMs)
        return std::make_shared<SyncAdmissionRosterPeers>();
    return _peers;
}

std::optional<SyncAdmissionAuthorityRoster> SyncAdmissionRoster::currentAuthority() const
{
    std::lock_guard lock(_mutex);
    return _authority;
}

std::uint64_t SyncAdmissionRoster::authorityRevision() const
{
    std::lock_guard lock(_mutex);
    return _authorityRevision;
}

std::uint64_t SyncAdmissionRoster::rosterRevision() const
{
    std::lock_guard lock(_mutex);
    return _rosterRevision;
}

std::optional<SyncAuthorityEpoch> SyncAdmissionRoster::authorityEpoch() const
{
    std::lock_guard lock(_mutex);
    // Two separate getter calls could straddle an adoption and pair counters of different moments.
    return SyncAuthorityEpoch{_authorityRevision, _rosterRevision};
}

bool SyncAdmissionRoster::adoptVerifiedAuthority(const SyncAdmissionAuthorityRoster& roster)
{
    if (!roster.peers || roster.peers->isEmpty())
        return false;
    std::lock_guard persist(_persistMutex);
    FloorStore store;
    std::uint64_t authorityRevisionAtStart = 0;
    {
        std::lock_guard lock(_mutex);
        if (!_store || _rebindPending || _draining)
            return false;
        store = _store;
        authorityRevisionAtStart = _authorityRevision;
        // With _mutex free during the write, this count tells the cancel, configure and rebind
        // calls that an adoption is under way.
        ++_adopting;
    }
    bool accepted = false;
    bool unchanged = false;
    try {
        accepted = store->accept(roster.floor, nowMs());
    } catch (const std::exception& e) {
        // A failed write counts as a refusal, so the roster in force stays.
        HV_DEBUG("", QStringLiteral("SyncAdmissionRoster: authority floor write failed [") + QString::fromUtf8(e.what()).left(64)
                         + u']');
        accepted = false;
    }
    {
        std::lock_guard lock(_mutex);
        --_adopting;
        // A forget that ran while the floor was written wins: the roster stays as it left it.
        if (!accepted || _store != store || _authorityRevision != authorityRevisionAtStart || _rebindPending)
            return false;
        // A refresh that brings the same peers renews the roster without disturbing its
        // listeners (LAN keeps its sessions); a roster that was stale counts as a change.
        const std::int64_t maxAgeMs = std::chrono::duration_cast<std::chrono::milliseconds>(MaxAge).count();
        const std::int64_t now = nowMs();
        const bool wasCurrent = !_peers->isEmpty() && now >= _adoptedAtMs && now - _adoptedAtMs < maxAgeMs;
        // Compared before _peers is replaced. The same peers two hours later move both revisions
        // but call no listener; after seven hours the old ones are stale and the listeners are
        // called.
        unchanged = wasCurrent && _peers->sameAs(*roster.peers);
        _peers = roster.peers;
        _authority = roster;
        _adoptedAtMs = nowMs();
        ++_authorityRevision;
        ++_rosterRevision;
        ++_adoptions;
    }
    // _mutex is released here, so a listener may read the roster. _persistMutex is still held, so
    // a listener must not adopt, drain or rebind on this thread.
    if (!unchanged)
        notify();
    return true;
}

// Raising the authority revision also voids an adoption whose floor is being written. The
// listeners are called after the lock ends, since they may read the roster.
void SyncAdmissionRoster::forget()
{
    {
        std::lock_guard lock(_mutex);
        _peers = std::make_shared<SyncAdmissionRosterPeers>();
        _adoptedAtMs = 0;
        _authority.reset();
        ++_authorityRevision;
        ++_rosterRevision;
    }
    notify();
}

void SyncAdmissionRoster::forgetAuthorityOnly()
{
    std::lock_guard lock(_mutex);
    _authority.reset();
    ++_authorityRevision;
}

// The marks are set first, so no new adoption can start while this waits for the running one.
// _mutex is given up before _persistMutex is taken; holding it would deadlock with an adoption,
// which takes them the other way round.
bool SyncAdmissionRoster::forgetAndDrainAuthority()
{
    std::optional<SyncAdmissionAuthorityRoster> dropped;
    FloorStore store;
    {
        std::lock_guard lock(_mutex);
        _rebindPending = true;
        _adoptionsAtRebindMark = _adoptions;
        _draining = true;
        dropped = std::move(_authority);
        // A moved-from optional still holds a value, so it has to be reset to count as no
        // authority.
        _authority.reset();
        ++_authorityRevision;
        store = _store;
    }
    bool secured = true;
    {
        // Waits for a floor write in flight; its result no longer installs anything.
        std::lock_guard persist(_persistMutex);
        if (dropped) {
            if (!store) {
                // Without a store the dropped floor cannot be recorded as stale, and the caller is
                // told so.
                secured = false;
            } else {
                try {
                    store->persistTerminal(dropped->floor, nowMs());
                } catch (const std::exception&) {
                    HV_DEBUG("", QStringLiteral("SyncAdmissionRoster: terminal authority floor not persisted"));
                    secured = false;
                }
            }
        }
    }
    std::lock_guard lock(_mutex);
    // _rebindPending stays set, so adoptions are still refused after this returns.
    _draining = false;
    return secured;
}

bool SyncAdmissionRoster::cancelAuthorityFloorStoreRebind(const FloorStore& store)
{
    std::lock_guard lock(_mutex);
    // Equal adoption counts show that nothing was installed since the mark was set.
    if (!_rebindPending || !store || store != _store || _adoptions != _adoptionsAtRebindMark || _adopting > 0)
        return false;
    _rebindPending = false;
    return true;
}

bool SyncAdmissionRoster::configureAuthorityFloorStore(const FloorStore& store)
{
    if (!store)
        return false;
    std::lock_guard lock(_mutex);
    // Binding the same store again succeeds; changing to another one goes through
    // rebindAuthorityFloorStore.
    if (_store)
        return _store == store;
    if (_authority || _rebindPending || _draining || _adopting > 0)
        return false;
    _store = store;
    return true;
}

bool SyncAdmissionRoster::rebindAuthorityFloorStore(const FloorStore& previous, const FloorStore& next)
{
    if (!next)
        return false;
    std::unique_lock persist(_persistMutex, std::try_to_lock);
    if (!persist.owns_lock())
        return false;  // a floor write is in flight
    std::lock_guard lock(_mutex);
    // An authority still held was accepted by the previous store, and the next one has no part in
    // it, so it must be dropped before the change.
    if (!_store || previous != _store || _authority || _draining || _adopting > 0)
        return false;
    _store = next;
    _rebindPending = false;
    return true;
}

SyncAdmissionRoster::FloorStore SyncAdmissionRoster::boundFloorStore() const
{
    std::lock_guard lock(_mutex);
    return _store;
}

int SyncAdmissionRoster::addWriteListener(std::function<void()> listener) { return _listeners.add(std::move(listener)); }

void SyncAdmissionRoster::removeWriteListener(int handle) { _listeners.remove(handle); }

void SyncAdmissionRoster::notify()
{
    for (const auto& listener : _listeners.snapshot()) {
        try {
            listener();
        } catch (...) {
            // A listener's failure never undoes the change.
        }
    }
}

bool SyncAdmissionRoster::isAdmitted(const QString& sourceDeviceId) const
{
    // The local pointer keeps this set of peers alive during the lookup, even if another thread
    // adopts or forgets meanwhile.
    const auto peers = current();
    if (peers->isEmpty())
        return false;  // nothing read yet (or too old): the reads' schedule reads it soon
    const bool admitted = peers->find(sourceDeviceId) != nullptr;
    if (!admitted)
        reportUnknownDevice();
    return admitted;
}

void SyncAdmissionRoster::reportUnknownDevice() const
{
    for (const auto& listener : _unknownListeners.snapshot()) {
        try {
            listener();
        } catch (...) {
        }
    }
}

int SyncAdmissionRoster::addUnknownDeviceListener(std::function<void()> listener)
{
    return _unknownListeners.add(std::move(listener));
}

void SyncAdmissionRoster::removeUnknownDeviceListener(int handle) { _unknownListeners.remove(handle); }

bool SyncAdmissionRoster::isAdministrator(const QString& sourceDeviceId) const
{
    const SyncAdmissionPeer* p = nullptr;
    const auto peers = current();
    p = peers->find(sourceDeviceId);
    return p && p->isAdmin;
}

bool SyncAdmissionRoster::bindFloorStore(const std::shared_ptr<Database>& db, bool rebind)
{
    const FloorStore bound = boundFloorStore();
    // Compared by database, because a new store object over the same database would not equal the
    // bound one.
    if (bound && bound->database() == db)
        return true;
    auto store = std::make_shared<SqliteSyncAdmissionAuthorityFloorStore>(db);
    // A rebind with nothing bound yet is treated as a first open. Without the rebind flag, a store
    // over another database is refused once one is bound.
    return rebind && bound ? rebindAuthorityFloorStore(bound, store) : configureAuthorityFloorStore(store);
}
