#pragma once

#include <QWidget>
#include <functional>

// What the access gate shows while this device is not authorised, until the device setup
// screen is part of the build: a plain statement that the device is not connected to a clinic
// on this build, why, and the privacy policy and account deletion buttons that the setup
// screen carries. Local records are never shown here.
class SyncSetupPlaceholderScreen : public QWidget {
    Q_OBJECT
public:
    struct Options {
        bool registryConfigured = false;
    };
    explicit SyncSetupPlaceholderScreen(Options options, QWidget* parent = nullptr);

    static QString title() { return QStringLiteral("This device is not connected to a clinic"); }
    static QString message(bool registryConfigured);
};
