#pragma once

#include "screens/settings/device_roster_port.h"

#include <QPointer>
#include <QWidget>

class ClinicalButton;
class ClinicalSection;
class QVBoxLayout;
class SettingsScreen;

// The Devices section of Settings: every device of the clinic from the registry (else the last
// list it gave, under a "Registry unreachable" card), with Approve, Deliver clinic key, Make
// admin and Revoke access on an administrator device. The section's heading (the Settings
// page's "Devices") carries the number of authorized devices and the Refresh button, which
// reloads the whole page. One device action at a time; each runs off the UI thread, its
// outcome goes to the page's snackbar and the page is loaded again.
class DeviceRosterSection : public QWidget {
    Q_OBJECT
public:
    DeviceRosterSection(DeviceRosterPort port, SettingsScreen* page, QWidget* parent = nullptr);
    ~DeviceRosterSection() override;

    void reload();
    // The heading's Refresh: the page's refresh (which makes this section again), or this
    // section's own reload outside a page.
    void refresh();
    bool fromRegistry() const { return _fromRegistry; }
    const QList<DeviceRosterPort::Row>& rows() const { return _rows; }
    bool thisDeviceIsAdmin() const { return _admin; }

    void approveAccess(const QString& deviceId);
    void deliverClinicKey(const QString& deviceId);
    void makeAdmin(const QString& deviceId, const QString& name);
    void revokeAccess(const QString& deviceId);

    // The rows to show from the registry's roster: its devices in its order, each with the
    // Drive account the last known list holds for it.
    static QList<DeviceRosterPort::Row> withDriveAccounts(QList<DeviceRosterPort::Row> roster,
                                                          const QList<DeviceRosterPort::Row>& lastKnown);

Q_SIGNALS:
    // After each load (for tests and the page).
    void loaded();

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Loaded {
        QList<DeviceRosterPort::Row> rows;
        bool fromRegistry = false;
        QString registryId;
        std::optional<bool> admin;
    };
    void rebuild();
    // The heading of the page's section this one stands in: its subtitle and its Refresh.
    void updateHeading();
    ClinicalSection* heading() const;
    QWidget* buildCard(const DeviceRosterPort::Row& row);
    // Runs one device action. Without the action (no registry in this build) `unavailable` is
    // shown and nothing changes; `accessResponse`, when not empty, answers the device over the
    // local network once the action succeeded. Every success, and a failure with
    // `reloadOnFailure`, loads the page again.
    void runAction(const QString& deviceId, std::function<void(const QString&)> action, const QString& phrase,
                   const QString& unavailable, const QString& accessResponse, std::function<void()> succeeded,
                   bool reloadOnFailure);
    // The device whose action runs: the page's (also across a rebuild of this section), or this
    // section's own outside a page.
    QString deviceInAction() const;
    void setDeviceInAction(const QString& deviceId);
    bool isCurrentDevice(const QString& deviceId) const;

    DeviceRosterPort _port;
    QPointer<SettingsScreen> _page;
    QVBoxLayout* _body = nullptr;
    QPointer<ClinicalButton> _refresh;
    QList<DeviceRosterPort::Row> _rows;
    bool _fromRegistry = false;
    bool _admin = false;
    bool _refreshing = false;
    bool _pageRefreshing = false;
    // This device's ids: the local one (from the page) and the registry's.
    QString _localId;
    QString _registryId;
    QString _inAction;  // outside a page only
};
