/*
 * Sorts a key text into raw key, raw key with salt, or passphrase by its exact shape, and decodes
 * the hex of the raw forms into bytes. Shape and digits are checked before decoding, so the
 * decoder itself has no error path.
 */
#include "storage/cipher_key_spec.h"

namespace {
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isRawForm(QByteArrayView text, qsizetype hexDigits)
{
    // Three extra bytes are the x and two quotes, so 64 digits need 67 bytes; checking this first
    // keeps the indexing below in range.
    if (text.size() != hexDigits + 3)
        return false;
    if ((text[0] != 'x' && text[0] != 'X') || text[1] != '\'' || text[text.size() - 1] != '\'')
        return false;
    for (qsizetype i = 2; i < text.size() - 1; ++i)
        if (hexValue(text[i]) < 0)
            return false;
    return true;
}

void decodeHex(QByteArrayView hex, std::uint8_t* out)
{
    // Needs validated digits: "4f" gives 4 << 4 | 15 = 79.
    for (qsizetype i = 0; i + 1 < hex.size(); i += 2)
        out[i / 2] = std::uint8_t(hexValue(hex[i]) << 4 | hexValue(hex[i + 1]));
}
}  // namespace

std::optional<CipherKeySpec> CipherKeySpec::parse(QByteArrayView text)
{
    if (text.isEmpty())
        return std::nullopt;
    CipherKeySpec keySpec;
    if (isRawForm(text, 64) || isRawForm(text, 96)) {
        const QByteArrayView hex = text.sliced(2, text.size() - 3);
        SecureBuffer key(32);
        decodeHex(hex.first(64), key.data());
        keySpec._secret = std::move(key);
        if (hex.size() == 96) {
            keySpec._kind = Kind::RawKeyWithSalt;
            keySpec._salt = QByteArray(16, '\0');
            decodeHex(hex.sliced(64), reinterpret_cast<std::uint8_t*>(keySpec._salt.data()));
        } else {
            keySpec._kind = Kind::RawKey;
        }
        return keySpec;
    }
    // A near miss, such as 63 digits between the quotes, lands here too and is taken literally,
    // not refused.
    keySpec._kind = Kind::Passphrase;
    keySpec._secret = SecureBuffer(text);
    return keySpec;
}

CipherKeySpec CipherKeySpec::clone() const
{
    CipherKeySpec copy;
    copy._kind = _kind;
    copy._secret = _secret.clone();
    copy._salt = _salt;
    return copy;
}
