#pragma once

#include "screens/settings/device_roster_port.h"

class QString;
class QWidget;
class SettingsScreen;
struct SettingsTileContext;

// The "Rotate clinic key" tile of Settings (administrator devices with a registry): asks for
// confirmation, rotates the clinic key off the UI thread (the person confirms twice with the
// screen lock) and reports the new generation or why nothing changed.
class ClinicKeyRotationTile {
public:
    static QWidget* build(const SettingsTileContext& context, DeviceRosterPort port);
    // The tile's confirmation (with `message` under `question`) and rotation, also offered right
    // after a device was revoked; nothing without the port's rotation.
    static void confirmAndRotate(SettingsScreen* page, const DeviceRosterPort& port, const QString& message,
                                 const QString& question);
};
