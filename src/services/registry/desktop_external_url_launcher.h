#pragma once

#include "services/registry/external_url_launcher.h"

// The desktop's browser through QDesktopServices, called on the application's
// main thread (the caller waits for its answer).
class DesktopExternalUrlLauncher final : public ExternalUrlLauncher {
public:
    bool openExternal(const QUrl& url) override;
};
