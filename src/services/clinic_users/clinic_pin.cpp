/*
 * Derives a salted key from a staff PIN and checks an entered PIN against the stored one. Setting
 * and checking both test the form, trim, and stretch through the same worker, so " 1234 " and
 * "1234" are the same PIN.
 */
#include "services/clinic_users/clinic_pin.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/secure_buffer.h"
#include "runtime/secure_random.h"
#include "runtime/text_utils.h"
#include "services/clinic_users/clinic_user.h"
#include "services/security/crypto_primitives.h"

#include <future>

namespace {
// The "clinic-pin-stretch" worker: the stretch runs on a thread of its own, which gets only the
// trimmed PIN and the salt and hands back the derived key.
SecureBuffer stretchOnWorker(const QString& trimmedPin, const QByteArray& salt)
{
    // The async policy forces a separate thread; a deferred task would run on the caller's thread
    // inside get(). PIN and salt are captured by copy.
    std::future<SecureBuffer> stretch =
        std::async(std::launch::async, [trimmedPin, salt] { return ClinicPin::stretchPin(trimmedPin, salt); });
    // Waits for the worker and rethrows whatever the stretch threw.
    return stretch.get();
}
}  // namespace

bool ClinicPin::isWellFormed(const QString& pin)
{
    const QString trimmed = TextUtils::trim(pin);
    if (trimmed.size() < 4)
        return false;
    // Compares with '0' to '9' directly, so digits of other scripts are refused.
    for (const QChar c : trimmed)
        if (c.unicode() < u'0' || c.unicode() > u'9')
            return false;
    return true;
}

SecureBuffer ClinicPin::stretchPin(const QString& trimmedPin, QByteArrayView salt)
{
    if (salt.size() != kSaltBytes)
        throw ArgumentError(QStringLiteral("salt"), QStringLiteral("PBKDF2 parameters must match the frozen compatibility profile."));
    QByteArray utf8 = trimmedPin.toUtf8();
    SecureBuffer pin{QByteArrayView(utf8)};
    // Overwrites the plain copy, which must wait until the SecureBuffer has been built from it.
    utf8.fill('\0');
    return CryptoPrimitives::pbkdf2HmacSha256(pin.view(), salt, kIterations, kKeyBytes);
}

std::optional<ClinicPin::Derived> ClinicPin::derive(const QString& pin)
{
    if (!isWellFormed(pin))
        return std::nullopt;
    // A new salt each time gives two users with the same PIN different hashes.
    const QByteArray salt = SecureRandom::bytes(kSaltBytes);
    const SecureBuffer key = stretchOnWorker(TextUtils::trim(pin), salt);
    return Derived{ByteCodecs::base64Encode(key.view()), ByteCodecs::base64Encode(salt)};
}

bool ClinicPin::matches(const ClinicUser& user, const QString& pin)
{
    if (!user.hasPin() || !isWellFormed(pin))
        return false;
    try {
        const std::optional<QByteArray> salt = ByteCodecs::base64Decode(user.pinSalt);
        // Tested before stretching, since stretchPin throws for another size.
        if (!salt || salt->size() != kSaltBytes)
            return false;
        const std::optional<QByteArray> stored = ByteCodecs::base64Decode(user.pinHash);
        if (!stored)
            return false;
        const SecureBuffer key = stretchOnWorker(TextUtils::trim(pin), *salt);
        return constantTimeEquals(key.view(), *stored);
    } catch (...) {
        return false;
    }
}

bool ClinicPin::constantTimeEquals(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    unsigned char total = 0;
    // Collects the differing bits of every byte pair without leaving early: 0x41 against 0x43 adds
    // 0x02, and later equal bytes cannot clear it.
    for (qsizetype i = 0; i < a.size(); ++i)
        total |= static_cast<unsigned char>(a[i] ^ b[i]);
    return total == 0;
}
