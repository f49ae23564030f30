#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// The privacy pages the Settings page opens: "/records-due-for-review", "/where-clinic-stands",
// "/privacy-notice" and "/terms".
class PrivacyRoutes {
public:
    PrivacyRoutes() = delete;
    static const QStringList& names();
    // The page of the route over the program's services, or null for another route.
    static QWidget* build(const QString& route);
    // Fills the Settings page's tiles for these pages.
    static void installSettingsTiles();
};
