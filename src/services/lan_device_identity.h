#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The ids under which this device is known to its peers: the registry device id first (when
// not blank), then the local device id when it is not blank and differs. Each id is trimmed.
class LanDeviceIdentity {
public:
    LanDeviceIdentity(const QString& localDeviceId, const QString& registryDeviceId);

    const QStringList& ids() const { return _ids; }
    std::optional<QString> primary() const;
    // The id, trimmed, is one of this device's (false for a blank id).
    bool matches(const QString& id) const;

private:
    QStringList _ids;
};
