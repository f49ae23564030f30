#pragma once

#include "runtime/listener_list.h"
#include "services/local_db/local_db_admission_authority.h"
#include "services/sync/sync_admission_authority_roster.h"
#include "services/sync/sync_source_authority.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Clock;
class SqliteSyncAdmissionAuthorityFloorStore;

// The process's one admission roster: the registry roster this device adopted (with the
// authority that vouched for it) and the floor store that keeps adopted authorities from ever
// going back. A roster is adopted only after its floor was accepted by the bound store; it
// stops counting 6 hours after adoption. Two counters move on: the authority revision (each
// install or loss of the authority) and the roster revision (each adopted or forgotten roster).
// Listeners hear every change of peers (LAN closes the sessions it affects). It answers the
// apply engine: a device is admitted only by a non-empty current roster that lists it (by
// registry id or local alias). The database service binds its floor store at every open and
// has it forgotten when the clinic's identity settings change. Thread-safe.
class SyncAdmissionRoster final : public SyncSourceAuthority, public LocalDbAdmissionAuthority {
public:
    static constexpr std::chrono::hours MaxAge{6};
    using FloorStore = std::shared_ptr<SqliteSyncAdmissionAuthorityFloorStore>;

    explicit SyncAdmissionRoster(const Clock& clock);
    ~SyncAdmissionRoster() override;

    // The adopted peers, or an empty registry when none is adopted or it is older than 6 hours.
    std::shared_ptr<const SyncAdmissionRosterPeers> current() const;
    std::optional<SyncAdmissionAuthorityRoster> currentAuthority() const;
    std::uint64_t authorityRevision() const;
    std::uint64_t rosterRevision() const;

    // Installs the roster and its authority when its floor is accepted by the bound store (never
    // below the stored floor); false without a store, with a rebind pending or when refused.
    bool adoptVerifiedAuthority(const SyncAdmissionAuthorityRoster& roster);

    // No peers, key epoch 0, authorization revision 0, the authority dropped; both counters move
    // on and the listeners hear it.
    void forget();
    // Drops the authority and its times (authority revision + 1); the peers stay.
    void forgetAuthorityOnly();
    // Before a restore: marks a floor-store rebind pending, drops the authority, waits for floor
    // writes in flight and persists the dropped authority's floor as terminally stale. True when
    // that floor is safely stored (or there was no authority to secure).
    bool forgetAndDrainAuthority();
    // True (clearing the mark) only when a rebind is pending, `store` is the bound one and nothing
    // was adopted meanwhile.
    bool cancelAuthorityFloorStoreRebind(const FloorStore& store);
    // At a database open: true when `store` is already bound, or none was and the roster holds no
    // authority, pending rebind or drain (the store is then bound).
    bool configureAuthorityFloorStore(const FloorStore& store);
    // True (binding `next`) when `previous` is the bound store and nothing is held or pending but
    // the restore's own rebind mark (cleared here).
    bool rebindAuthorityFloorStore(const FloorStore& previous, const FloorStore& next);
    FloorStore boundFloorStore() const;
    // The database service's open: a store over `db` is configured (first open) or rebound from
    // the one bound before (a later open, after a restore); true at once when the bound store is
    // already over `db`.
    bool bindFloorStore(const std::shared_ptr<Database>& db, bool rebind) override;
    // forget().
    void forgetAuthority() override { forget(); }

    int addWriteListener(std::function<void()> listener);
    void removeWriteListener(int handle);

    // Someone named a device this roster does not admit (a refused event's source, a sync
    // pulse's sender, a peer refused at the handshake): the listeners (the roster reads, which
    // rate-limit what they do with it) hear it. isAdmitted reports its own refusals by a
    // non-empty roster.
    void reportUnknownDevice() const;
    int addUnknownDeviceListener(std::function<void()> listener);
    void removeUnknownDeviceListener(int handle);

    bool isAdmitted(const QString& sourceDeviceId) const override;
    bool isAdministrator(const QString& sourceDeviceId) const override;
    // Both counters, read together.
    std::optional<SyncAuthorityEpoch> authorityEpoch() const override;

private:
    std::int64_t nowMs() const;
    void notify();

    const Clock& _clock;
    mutable std::mutex _mutex;
    std::mutex _persistMutex;  // held across every floor write
    std::shared_ptr<const SyncAdmissionRosterPeers> _peers;
    std::optional<SyncAdmissionAuthorityRoster> _authority;
    std::int64_t _adoptedAtMs = 0;
    std::uint64_t _authorityRevision = 0;
    std::uint64_t _rosterRevision = 0;
    std::uint64_t _adoptions = 0;
    std::uint64_t _adoptionsAtRebindMark = 0;
    FloorStore _store;
    bool _rebindPending = false;
    bool _draining = false;
    int _adopting = 0;
    ListenerList<> _listeners;
    ListenerList<> _unknownListeners;
};
