#pragma once

#include "screens/settings/device_roster_port.h"

class QWidget;
struct SettingsTileContext;

// The "Rotate clinic key" tile of Settings (administrator devices with a registry): asks for
// confirmation, rotates the clinic key off the UI thread (the person confirms twice with the
// screen lock) and reports the new generation or why nothing changed.
class ClinicKeyRotationTile {
public:
    static QWidget* build(const SettingsTileContext& context, DeviceRosterPort port);
};
