#pragma once

#include "device_crypto_environment.h"
#include "device_key_operations.h"
#include "device_key_store.h"
#include "method_channel.h"
#include "native_reply_queue.h"
#include "signature_session_store.h"

#include <memory>

class QObject;

namespace tessaro::security {

// The "tessaro/security/device_keys/v2" channel: the application's device-key calls,
// checked, run and answered. Eleven methods, tested in this order: "capabilities",
// "ensureKeyBundle", "signDeviceMessage", "beginDeviceSignature",
// "updateDeviceSignature", "finishDeviceSignature", "cancelDeviceSignature",
// "deriveStaticSharedSecret", "deriveEphemeralSharedSecret", "signWithUserPresence",
// "destroyKeyBundleAfterConfirmedRevocation"; any other name is not implemented.
// "capabilities", "ensureKeyBundle", "signWithUserPresence" and the destruction run on
// workers and answer through the reply queue; the others answer on the UI thread
// before the handler returns. Errors carry only a code and a fixed sentence.
class DeviceCryptoChannel : public std::enable_shared_from_this<DeviceCryptoChannel> {
public:
    static constexpr const char* kChannelName = "tessaro/security/device_keys/v2";

    // CryptoError when the messenger or the main window is missing.
    static std::shared_ptr<DeviceCryptoChannel> create(InProcessMessenger* messenger, QObject* mainWindow,
                                                       std::shared_ptr<const DeviceCryptoEnvironment> environment);
    ~DeviceCryptoChannel();
    DeviceCryptoChannel(const DeviceCryptoChannel&) = delete;
    DeviceCryptoChannel& operator=(const DeviceCryptoChannel&) = delete;

    void drainReplies();

private:
    DeviceCryptoChannel(InProcessMessenger* messenger, QObject* mainWindow,
                        std::shared_ptr<const DeviceCryptoEnvironment> environment);
    static void handle(const std::weak_ptr<DeviceCryptoChannel>& weak, const MethodCall& call,
                       std::unique_ptr<MethodResult> result);
    void dispatch(int method, const MethodCall& call, std::unique_ptr<MethodResult> result);
    void runOnUiThread(int method, const MethodValue& arguments, MethodResult& result);
    void startWorker(int method, MethodValue arguments, std::unique_ptr<MethodResult> result);

    MethodChannel _channel;
    std::shared_ptr<NativeReplyQueue> _replies;
    std::shared_ptr<const DeviceCryptoEnvironment> _environment;
    DeviceKeyOperations _operations;
    SignatureSessionStore _sessions;
};

}  // namespace tessaro::security
