#pragma once

#include <QStringList>
#include <QWidget>

// The root route until the access gate lands: a page that says plainly that this build does not
// confirm the device with the registry yet, and which services are not configured. Reports its
// first painted frame (start-up measures up to it).
class AccessGatePlaceholderScreen : public QWidget {
    Q_OBJECT
public:
    // `standIns`: the services that are stand-ins in this build (for example "Drive sync").
    explicit AccessGatePlaceholderScreen(const QStringList& standIns, QWidget* parent = nullptr);

    static QString title();

Q_SIGNALS:
    void firstPainted();
    // A page the placeholder offers in place of the home screen ("/billing").
    void routeRequested(const QString& route);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool _painted = false;
};
