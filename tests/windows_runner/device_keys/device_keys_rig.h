/*
 * Builds a device-key channel that a test drives by method name, and converts between test values
 * and channel values. A test constructs the rig with a TPM target, sends requests through call or
 * tryCall, and reads map replies with mapBytes and mapText. The rig keeps its own shared pointers
 * to the storage, prompt and environment given to the window, so a test can change them between
 * calls or open a key store on the same environment.
 */
#pragma once

// A device-key channel in a temporary folder of its own, hosted by a main window: its
// own settings store and key folder, a secure storage held in memory, scripted
// presence answers, and the TPM the test chooses.

#include "device_crypto_channel.h"
#include "device_crypto_environment.h"
#include "in_process_messenger.h"
#include "main_window.h"
#include "scripted_presence_prompt.h"
#include "support/in_memory_secure_storage.h"
#include "support/swtpm_simulator.h"

#include "support/wait_until.h"
#include <QTemporaryDir>
#include <QTest>

#include <initializer_list>
#include <memory>
#include <optional>

namespace devicekeys {

using namespace tessaro::security;

inline MethodValue args(std::initializer_list<std::pair<const char*, MethodValue>> entries)
{
    MethodValue::Map map;
    for (const auto& [key, value] : entries)
        map.append({MethodValue::textUtf8(QByteArray(key)), value});
    return MethodValue::map(std::move(map));
}

inline MethodValue bytes(const QByteArray& b)
{
    return MethodValue::bytes(b);
}

inline MethodValue text(const char* t)
{
    return MethodValue::textUtf8(QByteArray(t));
}

// A missing key and a stored empty value both give an empty array, so a test that must tell them
// apart has to look at the reply itself.
inline QByteArray mapBytes(const MethodReply& reply, const char* key)
{
    const MethodValue* v = reply.value.find(QString::fromLatin1(key));
    return v ? v->byteArray() : QByteArray();
}

inline QString mapText(const MethodReply& reply, const char* key)
{
    const MethodValue* v = reply.value.find(QString::fromLatin1(key));
    return v ? v->toText() : QString();
}

class DeviceKeysRig {
public:
    explicit DeviceKeysRig(TpmTarget target)
        : storage(std::make_shared<InMemorySecureStorage>()), prompt(std::make_shared<ScriptedPresencePrompt>())
    {
        auto env = std::make_shared<DeviceCryptoEnvironment>();
        env->settingsFile = dir.filePath(QStringLiteral("settings"));
        env->keyFolder = dir.filePath(QStringLiteral("keys"));
        env->tpm = target;
        env->secureStorage = storage;
        env->presencePrompt = prompt;
        environment = env;
        window = std::make_unique<MainWindow>(environment);
    }

    // The reply of one call (waited for without a deadline: a call never answered is a hang).
    std::optional<MethodReply> tryCall(const QString& method, const MethodValue& arguments = MethodValue())
    {
        // The callback holds its own share of this slot, so a reply that arrives after the wait
        // has ended still writes to live memory.
        auto reply = std::make_shared<std::optional<MethodReply>>();
        window->messenger()->invokeMethod(QString::fromLatin1(DeviceCryptoChannel::kChannelName), method, arguments,
                                          [reply](const MethodReply& r) { *reply = r; });
        (void)waitUntil([&] { return reply->has_value(); });
        return *reply;
    }

    MethodReply call(const QString& method, const MethodValue& arguments = MethodValue())
    {
        std::optional<MethodReply> reply = tryCall(method, arguments);
        // Turning silence into an error reply lets callers test isSuccess without first checking
        // an optional.
        if (!reply)
            return MethodReply::error(QStringLiteral("test_no_reply"));
        return *reply;
    }

    // Declared first and so destroyed last: the window is gone before the folder is removed.
    QTemporaryDir dir;
    std::shared_ptr<InMemorySecureStorage> storage;
    std::shared_ptr<ScriptedPresencePrompt> prompt;
    std::shared_ptr<DeviceCryptoEnvironment> environment;
    std::unique_ptr<MainWindow> window;
};

}  // namespace devicekeys
