#pragma once

// Device-key fixtures of the security tests: a scripted device-key channel (answers
// chosen per method, calls recorded), answers built from known P-256 scalars, a
// software key holder over a secure store of its own, and a device-key channel of the
// program hosted by a main window (with a software TPM or without one).

#include "services/security/device_key_method_channel.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/p256_public_key.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/serialized_secure_storage.h"
#include "services/security/software_device_key_gateway.h"
#include "support/in_memory_secure_storage.h"

#include <QStringList>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>

namespace devicekeytest {

inline const PointyCastleProtocolV2Crypto& crypto()
{
    static const PointyCastleProtocolV2Crypto instance;
    return instance;
}

inline MethodValue key(const char* k)
{
    return MethodValue::textUtf8(QByteArray(k));
}

inline MethodValue map(std::initializer_list<std::pair<const char*, MethodValue>> entries)
{
    MethodValue::Map m;
    for (const auto& [k, v] : entries)
        m.append({key(k), v});
    return MethodValue::map(std::move(m));
}

// A map with one entry replaced (or removed when the value is absent) or added.
inline MethodValue withEntry(const MethodValue& base, const char* k, std::optional<MethodValue> value)
{
    MethodValue::Map m;
    bool replaced = false;
    for (const auto& [kk, vv] : base.mapEntries()) {
        if (kk.utf8() == k) {
            replaced = true;
            if (value)
                m.append({kk, *value});
        } else {
            m.append({kk, vv});
        }
    }
    if (!replaced && value)
        m.append({key(k), *value});
    return MethodValue::map(std::move(m));
}

// A fixed scalar d = n (1..255 in the last byte).
inline QByteArray scalar(int n)
{
    QByteArray s(32, '\0');
    s[0] = 0x11;
    s[31] = char(n);
    return s;
}

inline QByteArray spkiOf(int n)
{
    return P256PublicKey::forScalar(scalar(n)).spki();
}

// The program's answers for a device whose three keys are the scalars 1, 2 and 3
// (presence ES256).
struct FakeDevice {
    QByteArray signing = spkiOf(1);
    QByteArray agreement = spkiOf(2);
    QByteArray presence = spkiOf(3);

    MethodValue bundle() const
    {
        return map({{"signing_spki_der", MethodValue::bytes(signing)},
                    {"key_agreement_spki_der", MethodValue::bytes(agreement)},
                    {"user_presence_spki_der", MethodValue::bytes(presence)},
                    {"signing_key_id", MethodValue::text(keyIdForSpki(signing, crypto()))},
                    {"key_agreement_key_id", MethodValue::text(keyIdForSpki(agreement, crypto()))},
                    {"user_presence_key_id", MethodValue::text(keyIdForSpki(presence, crypto()))},
                    {"user_presence_algorithm", MethodValue::text(QStringLiteral("ES256"))},
                    {"key_generation", MethodValue::int64(1)}});
    }
    static MethodValue capabilities(bool supported, bool hardware, const char* algorithm, MethodValue reason)
    {
        return map({{"supported", MethodValue::boolean(supported)},
                    {"hardware_backed", MethodValue::boolean(hardware)},
                    {"user_presence_algorithm", MethodValue::text(QString::fromLatin1(algorithm))},
                    {"failure_reason", reason}});
    }
};

// Answers each method with the reply its function gives; records every call.
class ScriptedChannel final : public DeviceKeyMethodChannel {
public:
    using Answer = std::function<MethodReply(const MethodValue& arguments)>;

    MethodReply invoke(const QString& method, const MethodValue& arguments) override
    {
        calls.append(method);
        lastArguments[method] = arguments;
        const auto it = answers.find(method);
        if (it == answers.end())
            return MethodReply::notImplemented();
        return it->second(arguments);
    }

    void answer(const QString& method, MethodValue value)
    {
        answers[method] = [value](const MethodValue&) { return MethodReply::success(value); };
    }
    void fail(const QString& method, MethodReply reply)
    {
        answers[method] = [reply](const MethodValue&) { return reply; };
    }
    int count(const char* method) const { return int(calls.count(QString::fromLatin1(method))); }

    std::map<QString, Answer> answers;
    std::map<QString, MethodValue> lastArguments;
    QStringList calls;
};

// A software key holder with a store of its own.
struct SoftwareDevice {
    std::shared_ptr<InMemorySecureStorage> storage = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<SoftwareDeviceKeyGateway> gateway =
        std::make_shared<SoftwareDeviceKeyGateway>(crypto(), SerializedSecureStorage(storage));
};

}  // namespace devicekeytest
