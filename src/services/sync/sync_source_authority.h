#pragma once

#include <QString>
#include <cstdint>
#include <optional>

// Where the admission authority stands: its authority revision and its roster revision. A write
// granted on that authority is void when either has moved before the write commits.
struct SyncAuthorityEpoch {
    std::uint64_t authorityRevision = 0;
    std::uint64_t rosterRevision = 0;
    bool operator==(const SyncAuthorityEpoch&) const = default;
};

// What the apply engine asks of the sync admission roster about the device an event came
// from: whether it is admitted at all (an empty roster admits no device) and whether it is an
// administrator device (only those may change or delete bills that already exist here), and
// where its authority stands (none: it keeps no epoch, and no write that needs one is granted).
class SyncSourceAuthority {
public:
    virtual ~SyncSourceAuthority() = default;
    virtual bool isAdmitted(const QString& sourceDeviceId) const = 0;
    virtual bool isAdministrator(const QString& sourceDeviceId) const = 0;
    virtual std::optional<SyncAuthorityEpoch> authorityEpoch() const { return std::nullopt; }
};
