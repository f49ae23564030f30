#pragma once

#include <QStringList>
#include <QWidget>
#include <functional>

// The root route until the access gate lands: a page that says plainly that this build does not
// confirm the device with the registry yet, and which services are not configured. Reports its
// first painted frame (start-up measures up to it).
class AccessGatePlaceholderScreen : public QWidget {
    Q_OBJECT
public:
    // `standIns`: the services that are stand-ins in this build (for example "Drive sync").
    // `openRoute` opens the patient screens this build has ("/register-patient", "/clinical-search").
    explicit AccessGatePlaceholderScreen(const QStringList& standIns, std::function<void(const QString&)> openRoute = nullptr,
                                         QWidget* parent = nullptr);

    static QString title();

Q_SIGNALS:
    void firstPainted();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool _painted = false;
};
