#pragma once

#include "runtime/json_value.h"
#include "support/test_certificate_authority.h"

#include <QString>
#include <optional>

// The registry stand-in's data folder (0700): its certificate authority and server
// certificate ("ca.pem", "server.pem", "server-key.pem"), and its state
// ("state.json"), Google's tokens ("google.json"), the desktop client's secret, Drive's
// files ("drive/") and, while a stand-in serves it, the operator's socket ("operator.sock"). Every file is written whole to a temporary name and renamed over
// the old one (QSaveFile), so a crash leaves the old or the new file, never half of
// one; key and state files are 0600. Failures are std::runtime_error with the path.
class RegistryStandinStore {
public:
    explicit RegistryStandinStore(QString folder);

    // XDG_DATA_HOME (or ~/.local/share) + "/halvyra-registry-standin".
    static QString defaultFolder();
    const QString& folder() const { return _folder; }
    QString caCertificatePath() const;

    // The kept authority, or a new one (valid ten years) written first when there is
    // none, it does not load, or its server certificate ends within 30 days.
    TestCertificateAuthority loadOrCreateAuthority();

    // std::nullopt when there is no state yet; throws when the file is unreadable or
    // not a JSON object (a damaged state is never replaced silently).
    std::optional<JsonObject> loadState() const;
    void saveState(const JsonObject& state) const;
    // Google's kept tokens ("google.json", 0600), as saveState/loadState.
    std::optional<JsonObject> loadGoogleState() const;
    void saveGoogleState(const JsonObject& state) const;
    // The desktop OAuth client's secret ("desktop-client-secret", 0600), made once.
    QString loadOrCreateDesktopClientSecret() const;
    // The request of the call the stand-in stopped at ("stopped-call.json", 0600: it holds the
    // device's secret), for a test to send it again once the stand-in is back.
    void saveStoppedCall(const JsonObject& body) const;
    // The Drive stand-in's files, one folder per Google account.
    QString driveFolder() const;
    // The operator's socket of the stand-in serving this folder ("operator.sock").
    QString operatorSocketPath() const;

private:
    QString path(const char* name) const;
    void write(const QString& path, const QByteArray& bytes, bool secret) const;

    QString _folder;
};
