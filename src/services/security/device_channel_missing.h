#pragma once

#include "runtime/halvyra_error.h"

// Nothing answers the device-key channel in this build (no program hosts the
// application, or it registered no handler, or the method is unknown to it).
class DeviceChannelMissing : public HalvyraError {
public:
    DeviceChannelMissing() : HalvyraError(QStringLiteral("device_key_channel_missing")) {}
    const char* typeName() const noexcept override { return "DeviceChannelMissing"; }
};
