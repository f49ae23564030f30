#pragma once

#include "platform/secure_storage.h"

#include <QString>

// Secure storage in the desktop's Secret Service (GNOME Keyring, KWallet) through
// libsecret. Entries live in the default collection ("login" on most desktops), one
// item per key, under the schema "org.halvyra.SecureStorage" with the attribute
// "key". Calls are synchronous, and serialised across the whole process (every instance
// shares one lock), so that no two conversations with the service overlap.
//
// Nothing here ever prompts: a locked collection is reported as
// "secure_storage_locked" instead of waiting for a password dialog that may never be
// answered (a headless machine, an invisible Xvfb screen). Values cross the bus in the
// Secret Service's encrypted session and sit only in libsecret's wiped memory and in
// SecureBuffer on our side.
class LibsecretSecureStorage final : public SecureStorage {
public:
    static constexpr const char* kSchemaName = "org.halvyra.SecureStorage";
    static constexpr const char* kKeyAttribute = "key";

    // The Secret Service on the session bus ("org.freedesktop.secrets"; libsecret reads
    // another name from SECRET_SERVICE_BUS_NAME, which tests use to name one nobody owns).
    LibsecretSecureStorage() = default;

    std::optional<SecureBuffer> read(const QString& key) override;
    void write(const QString& key, QByteArrayView value) override;
    void remove(const QString& key) override;
    bool contains(const QString& key) override;
    std::map<QString, SecureBuffer> readAll() override;
};
