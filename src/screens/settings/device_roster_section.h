#pragma once

#include "screens/settings/device_roster_port.h"

#include <QPointer>
#include <QWidget>

class QVBoxLayout;
class SettingsScreen;

// The Devices section of Settings: every device of the clinic from the registry (else the last
// list it gave, under a "Registry unreachable" card), with Approve, Deliver clinic key, Make
// admin and Revoke access on an administrator device. One device action at a time; each runs
// off the UI thread, its outcome goes to the page's snackbar and the list is loaded again.
class DeviceRosterSection : public QWidget {
    Q_OBJECT
public:
    DeviceRosterSection(DeviceRosterPort port, SettingsScreen* page, QWidget* parent = nullptr);

    void reload();
    bool fromRegistry() const { return _fromRegistry; }
    const QList<DeviceRosterPort::Row>& rows() const { return _rows; }
    bool thisDeviceIsAdmin() const { return _admin; }

    void approveAccess(const QString& deviceId);
    void deliverClinicKey(const QString& deviceId);
    void makeAdmin(const QString& deviceId, const QString& name);
    void revokeAccess(const QString& deviceId);

Q_SIGNALS:
    // After each load (for tests and the page).
    void loaded();

private:
    struct Loaded {
        QList<DeviceRosterPort::Row> rows;
        bool fromRegistry = false;
        QString ownId;
        std::optional<bool> admin;
    };
    void rebuild();
    QWidget* buildCard(const DeviceRosterPort::Row& row);
    void runAction(const QString& deviceId, std::function<void(const QString&)> action, const QString& phrase,
                   std::function<void()> succeeded, bool reloadOnFailure);
    bool isCurrentDevice(const QString& deviceId) const;

    DeviceRosterPort _port;
    QPointer<SettingsScreen> _page;
    QVBoxLayout* _body = nullptr;
    QList<DeviceRosterPort::Row> _rows;
    bool _fromRegistry = false;
    bool _admin = false;
    bool _refreshing = false;
    QString _ownId;
    QString _inAction;
};
