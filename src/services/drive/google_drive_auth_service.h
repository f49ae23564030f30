#pragma once

#include <QString>
#include <functional>
#include <mutex>
#include <optional>

// Drive access for this device. A Drive access credential comes from the account the clinic
// connected for Drive; without one (no account connected on this device) `ensureAccessToken`
// answers false and leaves no error text, so that the caller can say "Connect Google Drive".
// A source that fails answers false with the sentence below. Thread-safe.
class GoogleDriveAuthService {
public:
    // Gives a usable access token, or none when no Drive account is connected; a failure is
    // an exception. `interactive` may ask the person for consent.
    using TokenSource = std::function<std::optional<QString>(bool interactive, bool forceRefresh)>;

    static QString permissionUnconfirmed()
    {
        return QStringLiteral("Google Drive permission could not be confirmed on this device.");
    }

    explicit GoogleDriveAuthService(TokenSource source = nullptr) : _source(std::move(source)) {}

    bool ensureAccessToken(bool interactive = false, bool forceRefresh = false);
    std::optional<QString> lastError() const;
    // Whether a Drive account can be reached at all (a source is wired).
    bool hasAccountSource() const { return bool(_source); }

private:
    TokenSource _source;
    mutable std::mutex _mutex;
    std::optional<QString> _lastError;
};
