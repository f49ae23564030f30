#pragma once

// The device's confirmed operating mode, as the access gate reports it: `registryGoverned` when
// the registry confirmed this device (every privileged action is then available). No mode
// (an empty optional) means not confirmed.
enum class ClinicOperatingMode { registryGoverned };
