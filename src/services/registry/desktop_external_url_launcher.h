#pragma once

#include "services/registry/external_url_launcher.h"

// The desktop's browser. Off the application's main thread on Linux it runs xdg-open and
// answers with whether a handler took the link (xdg-open's exit status), so that a link nothing
// could open is not reported as opened; otherwise through QDesktopServices on the main thread
// (the caller waits for its answer).
class DesktopExternalUrlLauncher final : public ExternalUrlLauncher {
public:
    bool openExternal(const QUrl& url) override;
};
