#pragma once

#include <QUrl>

// Opens an address in the system's browser, outside the program; false when no
// browser would take it. The sign-in's only way to the browser, so that tests can
// play the browser themselves.
class ExternalUrlLauncher {
public:
    virtual ~ExternalUrlLauncher() = default;
    virtual bool openExternal(const QUrl& url) = 0;
};
