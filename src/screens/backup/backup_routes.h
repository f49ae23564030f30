#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// The backup pages the settings page opens: "/backup-clinic", "/backup-check" and
// "/restore-clinic".
class BackupRoutes {
public:
    BackupRoutes() = delete;
    static const QStringList& names();
    // The page of the route over the installed environment, or null for another route.
    static QWidget* build(const QString& route);
};
