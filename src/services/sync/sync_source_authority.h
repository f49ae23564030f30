#pragma once

#include <QString>

// What the apply engine asks of the sync admission roster about the device an event came
// from: whether it is admitted at all (an empty roster admits no device) and whether it is an
// administrator device (only those may change or delete bills that already exist here).
class SyncSourceAuthority {
public:
    virtual ~SyncSourceAuthority() = default;
    virtual bool isAdmitted(const QString& sourceDeviceId) const = 0;
    virtual bool isAdministrator(const QString& sourceDeviceId) const = 0;
};
