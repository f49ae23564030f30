/*
 * Checks a handshake side against the current roster and starts background reads when that roster
 * may be out of date. admit changes nothing; the other methods keep the refresh state in plain
 * members, and the worker touches just the shared atomic flag.
 */
#include "services/lan/lan_peer_admission.h"

#include "runtime/clock.h"
#include "services/sync/sync_admission_roster.h"

LanPeerAdmission::LanPeerAdmission(Dependencies deps) : _d(std::move(deps)) {}

std::int64_t LanPeerAdmission::nowMs() const { return _d.clock->monotonicMillis(); }

void LanPeerAdmission::restart(const QString& registryDeviceId, const QString& localDeviceId)
{
    _registryDeviceId = registryDeviceId;
    _localDeviceId = localDeviceId;
    // Makes the next refreshIfDue treat the roster as old, whatever time _rosterReadMs holds.
    _rosterReadOnce = false;
}

std::optional<LanPeerAdmission::Admitted> LanPeerAdmission::admit(const LanHandshake::Side& side) const
{
    const auto peers = _d.roster ? _d.roster->current() : nullptr;
    // Only a non-empty roster admits anyone over LAN.
    if (!peers || peers->isEmpty() || peers->keyEpoch() < 1)
        return std::nullopt;
    const SyncAdmissionPeer* p = nullptr;
    for (const SyncAdmissionPeer& candidate : peers->peers())
        if (candidate.deviceId == side.deviceId)
            p = &candidate;
    // Key id and generation must both match: a side stating generation 2 is refused once the
    // roster lists 3.
    if (!p || !p->signingKeyId || *p->signingKeyId != side.keyId || p->keyGeneration < 1
        || p->keyGeneration != side.keyGeneration || !p->signingKeySpkiDer || p->signingKeySpkiDer->isEmpty())
        return std::nullopt;
    if (side.deviceId == _registryDeviceId || side.localDeviceId == _localDeviceId)
        return std::nullopt;
    // The local id is taken only as the roster lists it; where the roster lists none for this
    // device, only when no other device of the roster answers to it.
    if (!p->localDeviceId.isEmpty()) {
        if (p->localDeviceId != side.localDeviceId)
            return std::nullopt;
    } else {
        // Otherwise a peer could take another device's local id, and its session would carry that
        // name.
        for (const SyncAdmissionPeer& other : peers->peers())
            if (&other != p && other.answersTo(side.localDeviceId))
                return std::nullopt;
    }
    return Admitted{*p->signingKeySpkiDer, side.localDeviceId};
}

void LanPeerAdmission::refreshIfDue(bool force)
{
    auto refresh = _d.refreshRoster;
    if (!refresh || _refreshing->load())
        return;
    const std::int64_t now = nowMs();
    const auto peers = _d.roster ? _d.roster->current() : nullptr;
    const bool empty = !peers || peers->isEmpty();
    const bool old = !_rosterReadOnce || now - _rosterReadMs >= _d.rosterRefreshAge.count();
    if (!force && !empty && !_unknownPeerSeen && !old)
        return;
    _unknownPeerSeen = false;
    _rosterReadOnce = true;
    // Stamped as the read starts, so a failed read also counts towards the age: with the default
    // 1,800,000 ms, the next one falls due by age 30 minutes later.
    _rosterReadMs = now;
    _refreshing->store(true);
    // The job holds its own copies of the flag and the function, not this object, so it may
    // outlive it.
    auto refreshing = _refreshing;
    _d.startWorker([refresh, refreshing] {
        try {
            (void)refresh();
        } catch (...) {
        }
        // Reached after a throw too; a flag left set would block every later read.
        refreshing->store(false);
    });
}

void LanPeerAdmission::unknownPeerRefused()
{
    // Stays set when the last read is under 10 s old, so the next refreshIfDue(false) acts on it.
    _unknownPeerSeen = true;
    if (nowMs() - _rosterReadMs >= 10'000)
        refreshIfDue(true);
}
