/*
 * Builds the environment of the current user, with settings and keys side by side under one
 * support folder. The TPM target has to be set before the prompt is chosen, because its kind
 * decides between script and dialog.
 */
#include "device_crypto_environment.h"

#include "pin_dialog_presence_prompt.h"
#include "scripted_presence_prompt.h"

#include "platform/app_folders.h"
#include "platform/libsecret_secure_storage.h"

#include <QDir>

namespace tessaro::security {

std::shared_ptr<const DeviceCryptoEnvironment> DeviceCryptoEnvironment::forThisUser()
{
    auto environment = std::make_shared<DeviceCryptoEnvironment>();
    const QDir support(AppFolders::applicationSupport());
    environment->settingsFile = support.filePath(QStringLiteral("device-crypto-v2/settings"));
    environment->keyFolder = support.filePath(QStringLiteral("device-crypto-v2/keys"));
    environment->tpm = TpmTarget::fromProcessEnvironment();
    environment->secureStorage = std::make_shared<LibsecretSecureStorage>();
    const QString script = qEnvironmentVariable(kScriptedPresenceVariable);
    // Both conditions must hold: a script with another kind of target is ignored, and a simulator
    // without a script still gets the PIN dialog.
    if (environment->tpm.kind() == TpmTarget::Kind::simulator && !script.isEmpty())
        environment->presencePrompt = ScriptedPresencePrompt::parse(script);
    else
        environment->presencePrompt = std::make_shared<PinDialogPresencePrompt>();
    return environment;
}

}  // namespace tessaro::security
