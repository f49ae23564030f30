#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

// What a key text given to the page cipher means: x'<64 hex>' is a raw 32-byte key,
// x'<96 hex>' a raw key followed by the file's 16-byte salt, anything else a passphrase.
class CipherKeySpec {
public:
    enum class Kind { Passphrase, RawKey, RawKeyWithSalt };

    // Empty text is refused (std::nullopt): an empty key would silently mean "no encryption".
    static std::optional<CipherKeySpec> parse(QByteArrayView text);

    Kind kind() const noexcept { return _kind; }
    // The passphrase bytes or the raw key, depending on kind().
    const SecureBuffer& secret() const noexcept { return _secret; }
    // The salt carried by a raw key with salt; empty otherwise.
    const QByteArray& salt() const noexcept { return _salt; }

    CipherKeySpec clone() const;

private:
    Kind _kind = Kind::Passphrase;
    SecureBuffer _secret;
    QByteArray _salt;
};
