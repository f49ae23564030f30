/*
 * Maps fixed route strings to newly made privacy pages and points the Settings tiles at those
 * routes. The strings are spelled out separately in names(), build() and installSettingsTiles(),
 * so a route has to be changed in all the places that use it.
 */
#include "screens/privacy/privacy_routes.h"

#include "screens/privacy/compliance_status_screen.h"
#include "screens/privacy/privacy_notice_screen.h"
#include "screens/privacy/retention_review_screen.h"
#include "screens/privacy/terms_and_conditions_screen.h"
#include "screens/settings/settings_tile_registry.h"

const QStringList& PrivacyRoutes::names()
{
    static const QStringList list{QStringLiteral("/records-due-for-review"), QStringLiteral("/where-clinic-stands"),
                                  QStringLiteral("/privacy-notice"), QStringLiteral("/terms")};
    return list;
}

// The page is made without a parent, so the caller takes it over. An unknown route and a missing
// service give the same null.
QWidget* PrivacyRoutes::build(const QString& route, const PrivacyScreensServices& services)
{
    if (route == QLatin1String("/records-due-for-review")) {
        // Checked here because the screen's constructor throws ArgumentError on a null service.
        if (!services.retention)
            return nullptr;
        RetentionReviewScreen::Options options;
        options.service = services.retention;
        return new RetentionReviewScreen(std::move(options));
    }
    if (route == QLatin1String("/where-clinic-stands"))
        return services.compliance ? new ComplianceStatusScreen(services.compliance) : nullptr;
    if (route == QLatin1String("/privacy-notice")) {
        // A null store would not fail in the screen: its options take null to mean the program's
        // own store. This check keeps the page to the store that was passed in.
        if (!services.notice)
            return nullptr;
        PrivacyNoticeScreen::Options options;
        options.store = services.notice;
        return new PrivacyNoticeScreen(std::move(options));
    }
    if (route == QLatin1String("/terms"))
        return new TermsAndConditionsScreen;
    return nullptr;
}

void PrivacyRoutes::installSettingsTiles()
{
    // Each tile key is its route without the leading slash. "/privacy-notice" gets no tile here
    // although build() knows it.
    SettingsTileRegistry& tiles = SettingsTileRegistry::shared();
    tiles.fillWithRoute(QStringLiteral("terms"), QStringLiteral("Read the data policy, privacy terms, and refund clause."),
                        QStringLiteral("/terms"));
    tiles.fillWithRoute(QStringLiteral("where-clinic-stands"),
                        QStringLiteral("Registration, retention, encryption, the last verified backup and what this software "
                                       "does not do. A page to show somebody who asks."),
                        QStringLiteral("/where-clinic-stands"));
    tiles.fillWithRoute(QStringLiteral("records-due-for-review"),
                        QStringLiteral("How long this practice keeps a record, and which records the policy no longer "
                                       "requires. Nothing is deleted automatically."),
                        QStringLiteral("/records-due-for-review"));
}
