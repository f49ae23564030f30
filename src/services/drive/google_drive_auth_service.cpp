#include "services/drive/google_drive_auth_service.h"

bool GoogleDriveAuthService::ensureAccessToken(bool interactive, bool forceRefresh)
{
    if (!_source) {
        std::lock_guard lock(_mutex);
        _lastError.reset();
        return false;
    }
    try {
        std::optional<QString> token = _source(interactive, forceRefresh);
        const bool usable = token && !token->isEmpty();
        if (token)
            token->fill(QChar(0));  // only its presence matters here
        std::lock_guard lock(_mutex);
        _lastError.reset();
        return usable;
    } catch (...) {
        std::lock_guard lock(_mutex);
        _lastError = permissionUnconfirmed();
        return false;
    }
}

std::optional<QString> GoogleDriveAuthService::lastError() const
{
    std::lock_guard lock(_mutex);
    return _lastError;
}
