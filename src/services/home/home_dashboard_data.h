#pragma once

#include "services/home/home_visit_figures.h"

#include <QString>
#include <memory>
#include <optional>

class DeviceExit;
class LocalDbService;

// The record upload state of the home dashboard's record-synchronization card, in this order.
enum class HomeBackupState { checking, upToDate, pending, parked, syncing, needsAttention };

// What the home dashboard reads and writes. Every call is synchronous, off the UI thread, and
// may fail (the dashboard decides what a failure shows).
class HomeDashboardData {
public:
    virtual ~HomeDashboardData() = default;
    virtual bool isCurrentUserAdmin() = 0;
    // Rows of the device roster whose status is "pending".
    virtual int pendingAccessRequests() = 0;
    virtual HomeBackupState loadHomeBackupState() = 0;
    virtual QString clinicName() = 0;
    virtual QString deviceName() = 0;
    virtual std::optional<int> registrationDaysRemaining() = 0;
    virtual bool hasSeenTutorial() = 0;
    virtual void markTutorialSeen() = 0;
    // Log out (DeviceExit::logOut): the standing, the administrator flag, the clinic code and
    // group cleared, in that order, or nothing changed; then LAN stops and the pending account
    // move and the moved notice go.
    virtual void logOut() = 0;
    virtual HomeVisitFigures& figures() = 0;
};

// Over the clinic database service and the device preferences.
class LocalHomeDashboardData final : public HomeDashboardData {
public:
    // `exit` is the one log-out of the program (Settings' Danger zone uses it too); without one,
    // the log-out runs over the database service alone.
    LocalHomeDashboardData(LocalDbService& db, std::shared_ptr<HomeVisitFigures> figures,
                           std::shared_ptr<DeviceExit> exit = nullptr);
    bool isCurrentUserAdmin() override;
    int pendingAccessRequests() override;
    HomeBackupState loadHomeBackupState() override;
    QString clinicName() override;
    QString deviceName() override;
    std::optional<int> registrationDaysRemaining() override;
    bool hasSeenTutorial() override;
    void markTutorialSeen() override;
    void logOut() override;
    HomeVisitFigures& figures() override { return *_figures; }

    // "has_seen_tutorial_device_" followed by the device id.
    static QString tutorialKey(const QString& deviceId);

private:
    LocalDbService& _db;
    std::shared_ptr<HomeVisitFigures> _figures;
    std::shared_ptr<DeviceExit> _exit;
};
