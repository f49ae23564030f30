/*
 * Answers a manual update check with a fixed message; the build's Supabase credentials are looked
 * up but the answer is discarded, so it changes nothing.
 */
#include "screens/settings/update_service.h"

#include "services/registry/supabase_config.h"
#include "widgets/clinical/clinical_snackbar.h"

#include <QWidget>

void UpdateService::listen() { (void)SupabaseConfig::fromBuild().hasSupabaseCredentials(); }

void UpdateService::checkManualUpdate(QWidget* context)
{
    (void)SupabaseConfig::fromBuild().hasSupabaseCredentials();
    if (context && context->isVisible())
        showSnack(context, notConfigured());
}

void UpdateService::showSnack(QWidget* context, const QString& message)
{
    // Lower-cased so that "Failed" matches too. The not-configured text contains none of the three
    // phrases and so gets the info tone.
    const QString lower = message.toLower();
    const bool failure = lower.contains(QLatin1String("failed")) || lower.contains(QLatin1String("error"))
                         || lower.contains(QLatin1String("could not"));
    ClinicalSnackbar::show(context, message, failure ? ClinicalStatusTone::danger : ClinicalStatusTone::info);
}
