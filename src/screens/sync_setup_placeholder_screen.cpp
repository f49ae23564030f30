/*
 * Builds a page that tells staff this device is not confirmed with a clinic. The constructor
 * assembles it once from the registry flag, and nothing here changes it later. Both back controls
 * are turned off, so the page itself offers no way back; the privacy policy and account deletion
 * buttons are its two actions.
 */
#include "screens/sync_setup_placeholder_screen.h"

#include "screens/account_deletion_help.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_startup_notice_bar.h"
#include "widgets/clinical/clinical_state_view.h"

#include <QVBoxLayout>

// Static, so the wording can be read without building the widget; the constructor uses the same
// text.
QString SyncSetupPlaceholderScreen::message(bool registryConfigured)
{
    if (!registryConfigured)
        return QStringLiteral("This build has no clinic registry configured, so it cannot confirm this device with the clinic. "
                              "Clinic records stay closed until a build with the registry confirms it. Nothing on this device "
                              "has been deleted.");
    return QStringLiteral("The clinic registry has not confirmed this device. Device setup is not part of this build yet: connect "
                          "this device from a build that includes it. Nothing on this device has been deleted.");
}

SyncSetupPlaceholderScreen::SyncSetupPlaceholderScreen(Options options, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("sync-setup-screen"));
    auto* state = new ClinicalStateView(ClinicalStateKind::warning, title());
    state->setMessage(message(options.registryConfigured));
    state->setBoundedHeight(false);
    // qobject_cast gives null when the help function returns some other kind of widget, so the
    // concrete type behind both buttons matters here.
    state->setSecondaryAction(qobject_cast<ClinicalButton*>(AccountDeletionHelp::privacyPolicyButton()));
    state->setPrimaryAction(qobject_cast<ClinicalButton*>(AccountDeletionHelp::deletionButton()));
    auto* page = new ClinicalScaffold(state, this);
    auto* header = new ClinicalPageHeader(QStringLiteral("Set up this device"));
    header->setEyebrow(QStringLiteral("Halvyra"));
    header->setSubtitle(QStringLiteral("Device access"));
    header->setShowBackControl(false);
    page->setHeader(header);
    page->setShowBackControl(false);
    page->setMaxContentWidth(760);
    page->setNoticeBar(new ClinicalStartupNoticeBar);
    // Zero margins let the scaffold fill the whole widget.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
}
