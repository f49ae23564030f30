/*
 * Answers the device-key method calls. handle looks the name up, and dispatch checks the arguments
 * and picks a route: the three capability, bundle and presence calls and the destruction go to
 * startWorker, the others to runOnUiThread. Worker code does its job in one of the run functions
 * and hands back an Action that holds the finished reply, which reaches the caller once the Action
 * is run. Workers share the const environment and build their own stores from it, while
 * _operations and _sessions are used by the channel object alone.
 */
#include "device_crypto_channel.h"

#include "channel_worker.h"
#include "crypto_error.h"
#include "device_crypto_arguments.h"
#include "installation_identity_store.h"
#include "tpm_pin_presence.h"

#include "runtime/byte_codecs.h"

#include <QStringList>

namespace tessaro::security {

namespace {

// The values double as indexes into kMethods: handle passes the index it found as the method
// number, so "beginDeviceSignature", found at 3, must be the fourth enumerator. A new method goes
// into both lists at the same place, or every later name runs another method's code.
enum Method {
    capabilities,
    ensureKeyBundle,
    signDeviceMessage,
    beginDeviceSignature,
    updateDeviceSignature,
    finishDeviceSignature,
    cancelDeviceSignature,
    deriveStaticSharedSecret,
    deriveEphemeralSharedSecret,
    signWithUserPresence,
    destroyKeyBundleAfterConfirmedRevocation,
};

// The length of this array bounds the search in handle, so a method that is in the enum but not
// here is answered as not implemented.
const char* const kMethods[] = {
    "capabilities",
    "ensureKeyBundle",
    "signDeviceMessage",
    "beginDeviceSignature",
    "updateDeviceSignature",
    "finishDeviceSignature",
    "cancelDeviceSignature",
    "deriveStaticSharedSecret",
    "deriveEphemeralSharedSecret",
    "signWithUserPresence",
    "destroyKeyBundleAfterConfirmedRevocation",
};

const QString kFailed = QStringLiteral("Device crypto operation failed");
const QString kUnavailable = QStringLiteral("Device crypto is unavailable");
const QString kInvalidArguments = QStringLiteral("invalid_arguments");
const QString kDeviceCryptoFailed = QStringLiteral("device_crypto_failed");
const QString kDeviceCryptoUnavailable = QStringLiteral("device_crypto_unavailable");

MethodValue text(const QString& value)
{
    return MethodValue::text(value);
}

// Entries are appended in the order given and a key given twice is not looked for, so each caller
// has to keep its keys distinct.
MethodValue entryMap(std::initializer_list<std::pair<const char*, MethodValue>> entries)
{
    MethodValue::Map map;
    for (const auto& [key, value] : entries)
        map.append({MethodValue::textUtf8(QByteArray(key)), value});
    return MethodValue::map(std::move(map));
}

// The key "failure_reason" is present in both cases: it holds the text when there is one and a
// default MethodValue when the reason is empty, so a reader need not test for the key.
MethodValue capabilitiesMap(const DeviceCapabilityReport& report)
{
    return entryMap({{"supported", MethodValue::boolean(report.supported)},
                     {"hardware_backed", MethodValue::boolean(report.hardwareBacked)},
                     {"user_presence_algorithm", text(report.userPresenceAlgorithm)},
                     {"failure_reason", report.failureReason.isEmpty() ? MethodValue() : text(report.failureReason)}});
}

// The algorithm is written as a literal and not read from the bundle, so setting
// bundle.userPresenceAlgorithm to something else does not change the reply. The generation goes
// out as a signed 64-bit integer.
MethodValue bundleMap(const DeviceKeyBundle& bundle)
{
    return entryMap({{"signing_spki_der", MethodValue::bytes(bundle.signingSpkiDer)},
                     {"key_agreement_spki_der", MethodValue::bytes(bundle.keyAgreementSpkiDer)},
                     {"user_presence_spki_der", MethodValue::bytes(bundle.userPresenceSpkiDer)},
                     {"signing_key_id", text(bundle.signingKeyId)},
                     {"key_agreement_key_id", text(bundle.keyAgreementKeyId)},
                     {"user_presence_key_id", text(bundle.userPresenceKeyId)},
                     {"user_presence_algorithm", text(QStringLiteral("RS256"))},
                     {"key_generation", MethodValue::int64(qint64(bundle.keyGeneration))}});
}

using Action = NativeReplyQueue::Action;

// Nothing is sent here. The lambda owns the value and a share of the result, so both outlive the
// worker function that built them and are still there when the Action is run.
Action successAction(const std::shared_ptr<MethodResult>& result, MethodValue value)
{
    return [result, value = std::move(value)] { result->success(value); };
}

Action errorAction(const std::shared_ptr<MethodResult>& result, QString code, QString message)
{
    return [result, code = std::move(code), message = std::move(message)] { result->error(code, message); };
}

// Two probes make one report. An exception from the key store ends in an error reply, while one
// from the presence probe only counts as "no presence" and still gives a successful reply with
// supported set to false.
Action runCapabilities(const std::shared_ptr<const DeviceCryptoEnvironment>& environment,
                       const std::shared_ptr<MethodResult>& result)
{
    try {
        DeviceCapabilityReport report = DeviceKeyStore(environment).capabilities();
        bool presence = false;
        try {
            presence = TpmPinPresence(environment).isSupported();
        } catch (...) {
            presence = false;
        }
        // Support needs both halves, so a missing presence key overrules a key store that reported
        // true. The reason set here replaces one the key store may have given; hardwareBacked
        // stays as the store reported it.
        if (!presence) {
            report.supported = false;
            report.failureReason = QStringLiteral("Windows Hello signing is unavailable on this device");
        }
        return successAction(result, capabilitiesMap(report));
    } catch (...) {
        return errorAction(result, kDeviceCryptoUnavailable, kFailed);
    }
}

// The bundle is put together from two sources: the key store fills the signing and agreement parts
// for this installation's namespace, then the three user presence fields are set from the public
// key of the stored credential name. The key id is computed from the key just read, so the two
// always belong together.
Action runEnsureKeyBundle(const std::shared_ptr<const DeviceCryptoEnvironment>& environment,
                          const std::shared_ptr<MethodResult>& result)
{
    try {
        InstallationIdentityStore identity(environment->settingsFile);
        const QString installationNamespace = identity.installationNamespace();
        DeviceKeyBundle bundle = DeviceKeyStore(environment).ensureKeyBundle(installationNamespace);
        const QString credentialName = identity.presenceCredentialName();
        bundle.userPresenceSpkiDer = TpmPinPresence(environment).presencePublicKey(credentialName);
        bundle.userPresenceKeyId = DeviceKeyStore::keyIdOf(bundle.userPresenceSpkiDer);
        bundle.userPresenceAlgorithm = QStringLiteral("RS256");
        return successAction(result, bundleMap(bundle));
    } catch (const std::exception& e) {
        const QString message = QString::fromUtf8(e.what());
        return errorAction(result, kDeviceCryptoUnavailable, message.isEmpty() ? kFailed : message);
    } catch (...) {
        return errorAction(result, kDeviceCryptoUnavailable, kFailed);
    }
}

// Takes a request that has already been checked, so a failure in here concerns the presence
// prompt, the key or the settings and is never reported as invalid arguments.
Action runSignWithUserPresence(const std::shared_ptr<const DeviceCryptoEnvironment>& environment,
                               const std::shared_ptr<MethodResult>& result, const PresenceRequest& request)
{
    try {
        const QString credentialName = InstallationIdentityStore(environment->settingsFile).presenceCredentialName();
        const PresenceSignature signature = TpmPinPresence(environment).signWithUserPresence(credentialName, request);
        return successAction(result, entryMap({{"algorithm", text(signature.algorithm)},
                                               {"key_id", text(signature.keyId)},
                                               {"signature", MethodValue::bytes(signature.signature)}}));
    } catch (const CryptoError& e) {
        // The message of the CryptoError serves as a code here. The three known ones are passed on
        // so that the caller can tell a cancelled prompt from a lockout or a timeout; any other
        // message is folded into "user_presence_failed" and its text is not sent. Renaming one of
        // these messages where it is thrown would turn it into the general failure.
        const QString code = e.message();
        if (code == QLatin1String("user_presence_cancelled") || code == QLatin1String("user_presence_locked_out")
            || code == QLatin1String("user_presence_timeout"))
            return errorAction(result, code, kFailed);
        return errorAction(result, QStringLiteral("user_presence_failed"), kFailed);
    } catch (...) {
        return errorAction(result, QStringLiteral("user_presence_failed"), kFailed);
    }
}

// The order matters. The credential can be found only through its stored name, so the name is
// cleared after the deletion has succeeded. When the deletion fails, the throw leaves both the
// name and the device keys in place, and the call can be repeated.
Action runDestroy(const std::shared_ptr<const DeviceCryptoEnvironment>& environment,
                  const std::shared_ptr<MethodResult>& result)
{
    try {
        InstallationIdentityStore identity(environment->settingsFile);
        const QString credentialName = identity.presenceCredentialName();
        if (!TpmPinPresence(environment).deleteCredential(credentialName))
            throw CryptoError("Windows Hello key deletion failed");
        identity.clearPresenceCredentialName();
        const QString installationNamespace = identity.installationNamespace();
        DeviceKeyStore(environment).destroyKeys(installationNamespace);
        return successAction(result, MethodValue::boolean(true));
    } catch (...) {
        return errorAction(result, kDeviceCryptoFailed, kFailed);
    }
}

}  // namespace

// The handler is set after the shared pointer exists, because it needs a weak pointer to the
// channel. With a strong one the registered handler would keep its own channel alive, and the
// destructor that removes the handler would not run. The constructor is private, hence the plain
// new.
std::shared_ptr<DeviceCryptoChannel> DeviceCryptoChannel::create(InProcessMessenger* messenger, QObject* mainWindow,
                                                                 std::shared_ptr<const DeviceCryptoEnvironment> environment)
{
    // A missing environment is refused too, with the same message.
    if (!messenger || !mainWindow || !environment)
        throw CryptoError("device crypto channel needs the messenger and the main window");
    std::shared_ptr<DeviceCryptoChannel> channel(new DeviceCryptoChannel(messenger, mainWindow, std::move(environment)));
    std::weak_ptr<DeviceCryptoChannel> weak = channel;
    channel->_channel.setMethodCallHandler(
        [weak](const MethodCall& call, std::unique_ptr<MethodResult> result) { handle(weak, call, std::move(result)); });
    return channel;
}

// Members are initialised in the order the class declares them. _operations is built from the
// member _environment, as the parameter has been moved from by then, and the signing callback of
// _sessions reaches _operations through this. Moving _environment or _operations further down in
// the class would break that.
DeviceCryptoChannel::DeviceCryptoChannel(InProcessMessenger* messenger, QObject* mainWindow,
                                         std::shared_ptr<const DeviceCryptoEnvironment> environment)
    : _channel(messenger, QString::fromLatin1(kChannelName)),
      _replies(std::make_shared<NativeReplyQueue>(mainWindow, NativeReplyQueue::kDeviceKeyWakeEvent)),
      _environment(std::move(environment)),
      _operations(_environment),
      _sessions([this](const QString& installationNamespace, QByteArrayView digest) {
          return _operations.signDigest(installationNamespace, digest);
      })
{
}

// Open sessions go first, while _operations, which their callback uses, still exists. Then no new
// call can come in, and last the reply queue is closed. What a worker captures is the environment
// and the result, not the channel, so it does not depend on this object.
DeviceCryptoChannel::~DeviceCryptoChannel()
{
    _sessions.clear();
    _channel.setMethodCallHandler(nullptr);
    _replies->close();
}

void DeviceCryptoChannel::drainReplies()
{
    _replies->drain();
}

// Static, so that a call arriving when the channel is gone can still be answered. The locked
// pointer keeps the channel alive until the call returns, even if its last other owner lets go
// meanwhile.
void DeviceCryptoChannel::handle(const std::weak_ptr<DeviceCryptoChannel>& weak, const MethodCall& call,
                                 std::unique_ptr<MethodResult> result)
{
    const std::shared_ptr<DeviceCryptoChannel> self = weak.lock();
    if (!self) {
        result->error(kDeviceCryptoUnavailable, kUnavailable);
        return;
    }
    // Names are compared exactly, upper and lower case included. "finishDeviceSignature" matches
    // at i = 5, the value of its enumerator.
    for (int i = 0; i < int(std::size(kMethods)); ++i) {
        if (call.method == QLatin1String(kMethods[i])) {
            self->dispatch(i, call, std::move(result));
            return;
        }
    }
    result->notImplemented();
}

// The result is moved into startWorker on the worker routes and stays here on the last one, so
// each refusal below can still answer it before returning.
void DeviceCryptoChannel::dispatch(int method, const MethodCall& call, std::unique_ptr<MethodResult> result)
{
    if (method == capabilities || method == ensureKeyBundle || method == signWithUserPresence) {
        // The argument checks run here, on the UI thread; the work on the worker.
        try {
            if (method == signWithUserPresence) {
                const DeviceCryptoArguments::Map map = DeviceCryptoArguments::decode(call.arguments);
                DeviceCryptoArguments::requireKeys(
                    map, {QStringLiteral("signature_input"), QStringLiteral("reason"), QStringLiteral("timeout_milliseconds")});
                // Called for its exceptions only; the value is dropped, and startWorker builds the
                // request again from the same arguments.
                DeviceCryptoArguments::presenceRequest(map);
            } else {
                DeviceCryptoArguments::requireNone(call.arguments);
            }
        } catch (const CryptoError&) {
            result->error(kInvalidArguments, kFailed);
            return;
        }
        startWorker(method, call.arguments, std::move(result));
        return;
    }
    if (method == destroyKeyBundleAfterConfirmedRevocation) {
        try {
            DeviceCryptoArguments::requireNone(call.arguments);
            // The sessions belong to this thread, so they are dropped here and not by the worker.
            // It happens after the argument check, so a refused call leaves them open, and before
            // the worker starts to remove the keys they would sign with.
            _sessions.clear();
        } catch (const CryptoError&) {
            result->error(kInvalidArguments, kFailed);
            return;
        } catch (...) {
            result->error(kDeviceCryptoFailed, kFailed);
            return;
        }
        startWorker(method, call.arguments, std::move(result));
        return;
    }
    // Each CryptoError on this route is answered as invalid arguments, also one from the key
    // operations such as a key that was not found. Other exceptions give the general failure code.
    try {
        runOnUiThread(method, call.arguments, *result);
    } catch (const CryptoError&) {
        result->error(kInvalidArguments, kFailed);
    } catch (...) {
        result->error(kDeviceCryptoFailed, kFailed);
    }
}

// In each case the reply is the last step, after everything that checks, reads settings or uses a
// key. An exception from those steps therefore leaves the result unanswered, and dispatch can send
// the error.
void DeviceCryptoChannel::runOnUiThread(int method, const MethodValue& arguments, MethodResult& result)
{
    const DeviceCryptoArguments::Map map = DeviceCryptoArguments::decode(arguments);
    InstallationIdentityStore identity(_environment->settingsFile);
    switch (method) {
    case signDeviceMessage: {
        // singleBytes also refuses extra entries, so this case needs no requireKeys.
        const QByteArray message =
            DeviceCryptoArguments::singleBytes(map, "framed_message", 1, DeviceKeyOperations::kMaximumMessageBytes);
        const QString installationNamespace = identity.installationNamespace();
        result.success(MethodValue::bytes(_operations.signDeviceMessage(installationNamespace, message)));
        return;
    }
    // Opens the streamed form of signing. The text returned is the session id that the update,
    // finish and cancel calls must send back; they also pass the namespace, read afresh each time.
    case beginDeviceSignature: {
        DeviceCryptoArguments::requireKeys(map, {QStringLiteral("expected_length")});
        const quint64 expected = DeviceCryptoArguments::expectedLength(map);
        const QString installationNamespace = identity.installationNamespace();
        result.success(text(_sessions.begin(installationNamespace, expected)));
        return;
    }
    case updateDeviceSignature: {
        DeviceCryptoArguments::requireKeys(map, {QStringLiteral("session_id"), QStringLiteral("chunk")});
        QByteArray chunk = DeviceCryptoArguments::chunk(map);
        const QString sessionId = DeviceCryptoArguments::sessionId(map);
        const QString installationNamespace = identity.installationNamespace();
        _sessions.update(installationNamespace, sessionId, chunk);
        SecureBuffer::wipe(chunk);
        result.success(MethodValue::boolean(true));
        return;
    }
    case finishDeviceSignature: {
        DeviceCryptoArguments::requireKeys(map, {QStringLiteral("session_id")});
        const QString sessionId = DeviceCryptoArguments::sessionId(map);
        const QString installationNamespace = identity.installationNamespace();
        result.success(MethodValue::bytes(_sessions.finish(installationNamespace, sessionId)));
        return;
    }
    case cancelDeviceSignature: {
        DeviceCryptoArguments::requireKeys(map, {QStringLiteral("session_id")});
        const QString sessionId = DeviceCryptoArguments::sessionId(map);
        const QString installationNamespace = identity.installationNamespace();
        _sessions.cancel(installationNamespace, sessionId);
        result.success(MethodValue::boolean(true));
        return;
    }
    case deriveStaticSharedSecret: {
        // A coarse limit on the input: a P-256 key in this encoding takes 91 bytes. Its form and
        // its point are examined later, in checkedPeer.
        const QByteArray peer = DeviceCryptoArguments::singleBytes(map, "peer_spki_der", 1, 256);
        const QString installationNamespace = identity.installationNamespace();
        const SecureBuffer secret = _operations.deriveStaticSharedSecret(installationNamespace, peer);
        result.success(MethodValue::bytes(secret.view().toByteArray()));
        return;
    }
    case deriveEphemeralSharedSecret: {
        // No namespace is read, since this agreement uses a fresh key pair and none of the
        // installation's own keys. The reply carries the public half, without which the recipient
        // could not reach the same secret.
        const QByteArray recipient = DeviceCryptoArguments::singleBytes(map, "recipient_spki_der", 1, 256);
        const DeviceKeyOperations::EphemeralAgreement agreement = _operations.deriveEphemeralSharedSecret(recipient);
        result.success(entryMap({{"ephemeral_spki_der", MethodValue::bytes(agreement.ephemeralSpkiDer)},
                                 {"shared_secret", MethodValue::bytes(agreement.sharedSecret.view().toByteArray())}}));
        return;
    }
    // The methods that dispatch sends to a worker do not get here.
    default:
        result.notImplemented();
    }
}

// Expects arguments that dispatch has accepted, because the decoding below stands outside its try
// blocks. The result becomes shared as both lambdas need it, and neither captures this.
void DeviceCryptoChannel::startWorker(int method, MethodValue arguments, std::unique_ptr<MethodResult> result)
{
    std::shared_ptr<MethodResult> shared(std::move(result));
    std::optional<PresenceRequest> request;
    // Stays empty for the other methods; the worker reads it only in the signWithUserPresence
    // case.
    if (method == signWithUserPresence)
        request = DeviceCryptoArguments::presenceRequest(DeviceCryptoArguments::decode(arguments));
    ChannelWorker::start(
        _replies,
        [environment = _environment, shared, method, request]() -> Action {
            switch (method) {
            case capabilities:
                return runCapabilities(environment, shared);
            case ensureKeyBundle:
                return runEnsureKeyBundle(environment, shared);
            case signWithUserPresence:
                return runSignWithUserPresence(environment, shared, *request);
            // Stands for the destruction, the one method left of the four that dispatch sends
            // here. Another method routed to a worker needs its own case above, or it would
            // destroy the keys.
            default:
                return runDestroy(environment, shared);
            }
        },
        [shared] { shared->error(kDeviceCryptoFailed, kFailed); });
}

}  // namespace tessaro::security
