#pragma once

#include "tpm_target.h"

#include <QString>
#include <memory>

class SecureStorage;

namespace tessaro::security {

class PresencePrompt;

// Where the device-key code keeps and finds things: the settings store (installation
// identity and key generations), the key folder (TPM key files and presence keys), the
// TPM, the secure storage of the software key provider, and the presence prompt. The
// program builds one for its user; tests build their own in a temporary folder.
struct DeviceCryptoEnvironment {
    QString settingsFile;
    QString keyFolder;
    TpmTarget tpm = TpmTarget::none();
    std::shared_ptr<SecureStorage> secureStorage;
    std::shared_ptr<PresencePrompt> presencePrompt;

    // The scripted presence answers, "pin:<PIN>", "cancel" or "wait", separated by ";"
    // (taken only together with a simulator target, so never with real hardware).
    static constexpr const char* kScriptedPresenceVariable = "HALVYRA_TEST_PRESENCE_SCRIPT";

    // This user's: the settings and key folders under the application's support folder,
    // the TPM of the process environment, the desktop's Secret Service and the PIN
    // dialog (or the scripted answers, see above).
    static std::shared_ptr<const DeviceCryptoEnvironment> forThisUser();
};

}  // namespace tessaro::security
