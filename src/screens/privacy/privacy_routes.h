#pragma once

#include <QString>
#include <QStringList>

class ComplianceStatusService;
class PrivacyNoticeStore;
class QWidget;
class RetentionService;

// The services the privacy pages are built over (the composition's).
struct PrivacyScreensServices {
    RetentionService* retention = nullptr;
    PrivacyNoticeStore* notice = nullptr;
    ComplianceStatusService* compliance = nullptr;
};

// The privacy pages the Settings page opens: "/records-due-for-review", "/where-clinic-stands",
// "/privacy-notice" and "/terms".
class PrivacyRoutes {
public:
    PrivacyRoutes() = delete;
    static const QStringList& names();
    // The page of the route over `services`, or null for another route or a service missing.
    static QWidget* build(const QString& route, const PrivacyScreensServices& services);
    // Fills the Settings page's tiles for these pages.
    static void installSettingsTiles();
};
