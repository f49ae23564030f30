#pragma once

#include <QString>

class QWidget;

// The place of application update checks. This build has no update endpoint: the start-up hook
// does nothing and a manual check tells the user so. No socket is ever opened. Holds no state.
class UpdateService {
public:
    UpdateService() = delete;

    static QString notConfigured() { return QStringLiteral("Update checks are not configured for this build."); }

    // The home screen's start-up hook: nothing to start.
    static void listen();
    // The Settings page's manual check: the not-configured message while `context` is shown.
    static void checkManualUpdate(QWidget* context);
    // Danger tone for a message that says something failed, information otherwise.
    static void showSnack(QWidget* context, const QString& message);
};
