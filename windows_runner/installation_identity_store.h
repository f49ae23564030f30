#pragma once

#include <QString>
#include <QStringView>

namespace tessaro::security {

// This user's installation identity in the program's settings store, under the key
// "Software\Halvyra\DeviceCryptoV2": the installation namespace (a lower-case UUID
// version 4 made once, which names the device keys and owns the signature sessions)
// and the name of the presence credential ("tessaro.v2.presence." and 43 base64url
// characters of 32 random bytes). Reads and creations run under one process-wide lock,
// so two threads never make two namespaces or two names. Failures are CryptoErrors.
class InstallationIdentityStore {
public:
    static constexpr const char* kKey = "Software\\Halvyra\\DeviceCryptoV2";
    static constexpr const char* kNamespaceValue = "installation_namespace";
    static constexpr const char* kPresenceNameValue = "presence_credential_name";
    static constexpr const char* kPresenceNamePrefix = "tessaro.v2.presence.";

    explicit InstallationIdentityStore(QString settingsFile);

    // Reads or creates the namespace; a stored one that is not canonical is refused,
    // never replaced.
    QString installationNamespace();
    // Reads or creates the presence credential name (the credential itself is made
    // when it is first opened).
    QString presenceCredentialName();
    // Removes the stored name; a missing one is not an error.
    void clearPresenceCredentialName();

    // 36 characters, hyphens at 8, 13, 18, 23, lower-case hex elsewhere, "4" at 14 and
    // one of "89ab" at 19.
    static bool isCanonicalUuidV4(QStringView text) noexcept;
    // The same without the version and variant positions.
    static bool isCanonicalUuid(QStringView text) noexcept;
    static bool isPresenceCredentialName(QStringView text) noexcept;
    // A fresh name from 32 random bytes.
    static QString generatePresenceCredentialName();

private:
    QString readText(const QString& name) const;
    void writeText(const QString& name, const QString& value);

    QString _settingsFile;
};

}  // namespace tessaro::security
