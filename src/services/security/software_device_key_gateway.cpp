/*
 * Performs device signing and key agreement in software with P-256 scalars. Each operation on a
 * lasting key goes through loadOrCreateScalar, so a signing call can itself be the first use that
 * creates the key. Public keys and their identifiers are not stored but computed from the scalar
 * whenever they are needed. Fresh and loaded scalars must pass the same range check before use.
 */
#include "services/security/software_device_key_gateway.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "services/security/device_crypto_protocol_exception.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/p256_key_agreement.h"
#include "services/security/p256_public_key.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/protocol_v2_spki.h"
#include "services/security/secret_text.h"

#include <mutex>

const QString SoftwareDeviceKeyGateway::kSigningKey = QStringLiteral("tessaro.softkeys.signing.v1");
const QString SoftwareDeviceKeyGateway::kAgreementKey = QStringLiteral("tessaro.softkeys.agreement.v1");
const QString SoftwareDeviceKeyGateway::kPresenceKey = QStringLiteral("tessaro.softkeys.presence.v1");
const QString SoftwareDeviceKeyGateway::kGenerationKey = QStringLiteral("tessaro.softkeys.generation.v1");

namespace {

// N, the order of the P-256 group, big-endian.
const unsigned char kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                  0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// 0 < d < N for 32 big-endian bytes.
bool isScalarInRange(QByteArrayView bytes)
{
    if (bytes.size() != 32)
        return false;
    bool nonZero = false;
    int order = 0;  // sign of d - N at the first differing byte
    // The first differing byte settles the big-endian comparison; later bytes matter only for
    // nonZero. A value starting with 0xFE gets order -1 and is accepted, while N itself differs
    // nowhere, leaves order at 0 and is refused.
    for (int i = 0; i < 32; ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        nonZero = nonZero || b != 0;
        if (order == 0 && b != kOrder[i])
            order = b < kOrder[i] ? -1 : 1;
    }
    return nonZero && order < 0;
}

// One creation at a time for every missing key of every instance, so that two first
// uses of one key never create two scalars.
std::mutex& creationMutex()
{
    static std::mutex mutex;
    return mutex;
}

}  // namespace

SoftwareDeviceKeyGateway::SoftwareDeviceKeyGateway(const ProtocolV2Crypto& crypto, SerializedSecureStorage storage)
    : _crypto(crypto), _storage(std::move(storage))
{
}

SecureBuffer SoftwareDeviceKeyGateway::randomScalar() const
{
    // Draws outside the range are thrown away, not reduced modulo N, which would make some scalars
    // likelier than others. N begins FFFFFFFF 00000000, so a random draw fails about once in 2^32;
    // 128 failures in a row point to a broken random source.
    for (int attempt = 0; attempt < 128; ++attempt) {
        QByteArray draw = _crypto.randomBytes(32);
        SecureBuffer candidate = SecureBuffer::takeFrom(draw);
        if (isScalarInRange(candidate.view()))
            return candidate;
    }
    throw DeviceCryptoProtocolException();
}

SecureBuffer SoftwareDeviceKeyGateway::loadOrCreateScalar(const QString& key)
{
    // The lock spans the read, the check and the write. The storage chain orders single calls
    // only, so without it two threads could both find the key missing, and the second write would
    // replace a scalar the first caller is already using.
    std::lock_guard lock(creationMutex());
    std::optional<QString> stored = _storage.read(key);
    // Only a missing or empty entry leads to a new scalar. An entry that does not decode or is out
    // of range throws instead, so a damaged key is never silently replaced by a new identity.
    if (!stored || stored->isEmpty()) {
        SecureBuffer scalar = randomScalar();
        QString text = ProtocolV2Framing::base64UrlNoPadding(scalar.view());
        _storage.write(key, text);
        SecretText::wipe(text);
        return scalar;
    }
    std::optional<QByteArray> decoded = ByteCodecs::base64UrlDecode(*stored, ByteCodecs::Padding::Unpadded);
    // The unpadded form is the one written above, but the padded one loads too: 32 bytes are 43
    // characters without padding, or 44 with the closing equals sign.
    if (!decoded)
        decoded = ByteCodecs::base64UrlDecode(*stored, ByteCodecs::Padding::Padded);
    // Wiping comes before the checks that throw, so the text is also cleared when decoding failed.
    SecretText::wipe(*stored);
    if (!decoded)
        throw FormatError(QStringLiteral("Expected decodable base64url."));
    SecureBuffer scalar = SecureBuffer::takeFrom(*decoded);
    if (!isScalarInRange(scalar.view()))
        throw DeviceCryptoProtocolException();
    return scalar;
}

QByteArray SoftwareDeviceKeyGateway::es256(const SecureBuffer& scalar, QByteArrayView message) const
{
    QByteArray signature = P256Ecdsa::signDeterministic(scalar.view(), message);
    // A signature that is not in the canonical raw form is withheld and the call throws.
    if (!ProtocolV2Spki::isCanonicalRawP256Signature(signature))
        throw DeviceCryptoProtocolException();
    return signature;
}

DeviceCryptoCapabilities SoftwareDeviceKeyGateway::capabilities()
{
    DeviceCryptoCapabilities caps;
    caps.supported = true;
    caps.hardwareBacked = false;
    caps.userPresenceAlgorithm = UserPresenceAlgorithm::es256;
    return caps;
}

DevicePublicKeyBundle SoftwareDeviceKeyGateway::ensureKeyBundle()
{
    const SecureBuffer signing = loadOrCreateScalar(kSigningKey);
    const SecureBuffer agreement = loadOrCreateScalar(kAgreementKey);
    const SecureBuffer presence = loadOrCreateScalar(kPresenceKey);
    qint64 generation = 0;
    if (const std::optional<QString> stored = _storage.read(kGenerationKey)) {
        bool ok = false;
        generation = stored->toLongLong(&ok);
        if (!ok)
            generation = 0;
    }
    // A missing, unreadable, zero or negative generation becomes 1 and is written back; a stored 7
    // is kept as it is.
    if (generation < 1) {
        _storage.write(kGenerationKey, QStringLiteral("1"));
        generation = 1;
    }
    const QByteArray signingSpki = P256PublicKey::forScalar(signing.view()).spki();
    const QByteArray agreementSpki = P256PublicKey::forScalar(agreement.view()).spki();
    const QByteArray presenceSpki = P256PublicKey::forScalar(presence.view()).spki();
    return DevicePublicKeyBundle(signingSpki, agreementSpki, presenceSpki, keyIdForSpki(signingSpki, _crypto),
                                 keyIdForSpki(agreementSpki, _crypto), keyIdForSpki(presenceSpki, _crypto),
                                 UserPresenceAlgorithm::es256, generation);
}

QByteArray SoftwareDeviceKeyGateway::signDeviceMessage(QByteArrayView framedMessage)
{
    if (framedMessage.isEmpty())
        throw DeviceCryptoProtocolException();
    const QByteArray message = framedMessage.toByteArray();
    return es256(loadOrCreateScalar(kSigningKey), message);
}

// The reason and the timeout stay unnamed because nothing here prompts or waits.
UserPresenceSignature SoftwareDeviceKeyGateway::signWithUserPresence(QByteArrayView signatureInput, const QString&,
                                                                     std::chrono::microseconds)
{
    if (signatureInput.isEmpty())
        throw DeviceCryptoProtocolException();
    const QByteArray input = signatureInput.toByteArray();
    const SecureBuffer presence = loadOrCreateScalar(kPresenceKey);
    // The identifier is derived just as in ensureKeyBundle, so it matches the presence key
    // announced in the bundle.
    const QByteArray spki = P256PublicKey::forScalar(presence.view()).spki();
    return UserPresenceSignature(UserPresenceAlgorithm::es256, keyIdForSpki(spki, _crypto), es256(presence, input));
}

EphemeralAgreement SoftwareDeviceKeyGateway::deriveEphemeralSharedSecret(QByteArrayView recipientSpki)
{
    const P256PublicKey recipient = ProtocolV2Spki::parseP256(recipientSpki);
    // This scalar is never stored: it ends with the call, and only its public key and the shared
    // secret leave. Each call draws a new one.
    const SecureBuffer ephemeral = randomScalar();
    EphemeralAgreement agreement;
    agreement.ephemeralSpki = P256PublicKey::forScalar(ephemeral.view()).spki();
    agreement.sharedSecret = P256KeyAgreement::sharedSecret(ephemeral.view(), recipient);
    return agreement;
}

SecureBuffer SoftwareDeviceKeyGateway::deriveStaticSharedSecret(QByteArrayView peerSpki)
{
    // The peer key is parsed first, so if parsing throws, no agreement key has been created for
    // it.
    const P256PublicKey peer = ProtocolV2Spki::parseP256(peerSpki);
    const SecureBuffer agreement = loadOrCreateScalar(kAgreementKey);
    return P256KeyAgreement::sharedSecret(agreement.view(), peer);
}
