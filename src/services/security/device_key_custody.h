#pragma once

#include <QString>

// Who holds the device keys: keys in the application's secure storage (software), keys
// held by hardware-backed platform storage (hardware), or not decided yet.
enum class DeviceKeyCustody { software, hardware, undecided };

// "DeviceKeyCustody." followed by the value's name.
QString deviceKeyCustodyText(DeviceKeyCustody custody);
