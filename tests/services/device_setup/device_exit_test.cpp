// Log-out either completes its first group of writes or leaves every setting as it was; the
// removals after it never stop it.

#include "runtime/state_error.h"
#include "services/device_setup/device_exit.h"

#include <QMap>
#include <gtest/gtest.h>

namespace {

// The port callbacks built by exit() capture this object's address, so it must stay in place for
// as long as the DeviceExit is used.
struct MemoryDevice {
    QMap<QString, QString> settings{{QStringLiteral("is_authorized"), QStringLiteral("true")},
                                    {QStringLiteral("is_admin"), QStringLiteral("true")},
                                    {QStringLiteral("clinic_code"), QStringLiteral("CLINIC7")},
                                    {QStringLiteral("clinic_group_id"), QStringLiteral("grp")},
                                    {QStringLiteral("drive_rebind_pending"), QStringLiteral("{}")},
                                    {QStringLiteral("registry_account_moved_notice"), QStringLiteral("x")}};
    // Kept apart from settings: saving an empty clinic_code drops it, and only the function from
    // holdClinicBinding brings it back.
    bool bindingRecord = true;
    // The write that fails once: "setAuthorized", "setAdmin" or "save:<key>", "remove:<key>".
    QString failing;
    // Holds attempts in call order, including the one that fails, since the name is added before
    // the throw.
    QStringList steps;
    bool lanStopped = false;

    // The callbacks call this before they touch settings, so an injected failure leaves that
    // setting unchanged.
    void step(const QString& name)
    {
        steps << name;
        if (name == failing) {
            // Cleared before the throw so that a later call with the same name, such as one
            // putting a value back, goes through.
            failing.clear();
            throw StateError(QStringLiteral("injected"));
        }
    }
    DeviceExit exit()
    {
        DeviceExit::Port port;
        port.getSetting = [this](const QString& key) -> std::optional<QString> {
            // An absent key gives nullopt, not an empty string, so log-out can tell a setting to
            // remove from one to write back.
            if (!settings.contains(key))
                return std::nullopt;
            return settings.value(key);
        };
        port.saveSetting = [this](const QString& key, const QString& value) {
            step(QStringLiteral("save:") + key);
            settings.insert(key, value);
            // Writing the old code back does not undo this, so a rollback that only restored
            // settings would leave bindingRecord false.
            if (key == u"clinic_code" && value.isEmpty())
                bindingRecord = false;
        };
        port.removeSetting = [this](const QString& key) {
            step(QStringLiteral("remove:") + key);
            settings.remove(key);
        };
        port.setAuthorized = [this](bool on) {
            step(QStringLiteral("setAuthorized"));
            settings.insert(QStringLiteral("is_authorized"), on ? QStringLiteral("true") : QStringLiteral("false"));
        };
        port.setAdmin = [this](bool on) {
            // Only switching admin off counts as a step. Switching it back on is not recorded and
            // cannot be made to fail.
            if (!on)
                step(QStringLiteral("setAdmin"));
            settings.insert(QStringLiteral("is_admin"), on ? QStringLiteral("true") : QStringLiteral("false"));
        };
        port.holdClinicBinding = [this]() -> std::function<void()> {
            return [this] { bindingRecord = true; };
        };
        port.stopLan = [this] { lanStopped = true; };
        return DeviceExit(std::move(port));
    }
};

TEST(DeviceExit, LogOutClearsTheStandingThenTheLeftovers)
{
    MemoryDevice device;
    device.exit().logOut();
    // is_authorized is written twice, first through setAuthorized and then through save. stopLan
    // does not pass through step(), so it has its own flag, checked below.
    EXPECT_EQ(device.steps, (QStringList{QStringLiteral("setAuthorized"), QStringLiteral("setAdmin"),
                                         QStringLiteral("save:is_authorized"), QStringLiteral("save:clinic_code"),
                                         QStringLiteral("save:clinic_group_id"), QStringLiteral("remove:drive_rebind_pending"),
                                         QStringLiteral("remove:registry_account_moved_notice")}));
    EXPECT_EQ(device.settings.value(QStringLiteral("is_authorized")), QStringLiteral("false"));
    EXPECT_EQ(device.settings.value(QStringLiteral("is_admin")), QStringLiteral("false"));
    EXPECT_EQ(device.settings.value(QStringLiteral("clinic_code")), QString());
    EXPECT_FALSE(device.settings.contains(QStringLiteral("drive_rebind_pending")));
    EXPECT_TRUE(device.lanStopped);
}

TEST(DeviceExit, AFailedFirstWritePutsBackEveryWriteBeforeIt)
{
    // These five names are the writes that must succeed together. With "save:clinic_code" failing,
    // three writes have already gone through and must be undone. Each round needs a new device,
    // because a failure fires once.
    for (const char* failing : {"setAuthorized", "setAdmin", "save:is_authorized", "save:clinic_code", "save:clinic_group_id"}) {
        MemoryDevice device;
        const QMap<QString, QString> before = device.settings;
        device.failing = QString::fromLatin1(failing);
        EXPECT_THROW(device.exit().logOut(), StateError) << failing;
        EXPECT_EQ(device.settings, before) << failing;
        EXPECT_TRUE(device.bindingRecord) << failing;
        // The LAN must still be running after a failed log-out, so stopLan may only be called once
        // these writes have succeeded.
        EXPECT_FALSE(device.lanStopped) << failing;
    }
    // A setting that was absent is absent again.
    MemoryDevice device;
    // The expected result is a missing key, not an empty value, so putting back has to respect the
    // nullopt read earlier.
    device.settings.remove(QStringLiteral("clinic_group_id"));
    device.failing = QStringLiteral("save:clinic_group_id");
    EXPECT_THROW(device.exit().logOut(), StateError);
    EXPECT_FALSE(device.settings.contains(QStringLiteral("clinic_group_id")));
}

TEST(DeviceExit, ALaterRemovalThatFailsDoesNotStopTheLogOut)
{
    MemoryDevice device;
    // The injected StateError must be caught inside logOut(); if it escaped, the test would fail
    // at the call.
    device.failing = QStringLiteral("remove:drive_rebind_pending");
    device.exit().logOut();
    EXPECT_EQ(device.settings.value(QStringLiteral("is_authorized")), QStringLiteral("false"));
    // This removal comes after the failing one, so the missing key shows that the remaining
    // removals still ran.
    EXPECT_FALSE(device.settings.contains(QStringLiteral("registry_account_moved_notice")));
}

}  // namespace
