/*
 * Shows one page of fixed text and fills the whole widget with it. The text comes from static
 * functions, so it can be read without creating the screen, and it needs no service to be open.
 * The stage name is the only part that varies at run time.
 */
#include "screens/clinical_startup_failure_screen.h"

#include "screens/startup_state_page.h"
#include "widgets/clinical/clinical_scaffold.h"

#include <QVBoxLayout>

// The support address is a build setting (-DHALVYRA_SUPPORT_EMAIL="...").
#ifndef HALVYRA_SUPPORT_EMAIL
#define HALVYRA_SUPPORT_EMAIL "support@halvyra.in"
#endif

ClinicalStartupFailureScreen::ClinicalStartupFailureScreen(const QString& stage, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("clinical-startup-failure-screen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(StartupStatePage::build(title(), message(stage), ClinicalIcon::errorOutline, this));
}

QString ClinicalStartupFailureScreen::title() { return QStringLiteral("Halvyra could not start"); }

// QStringLiteral works on a string literal, so the build setting has to expand to a quoted one; a
// bare address would not compile.
QString ClinicalStartupFailureScreen::supportEmail() { return QStringLiteral(HALVYRA_SUPPORT_EMAIL); }

QString ClinicalStartupFailureScreen::message(const QString& stage)
{
    QStringList paragraphs{
        QStringLiteral("Halvyra could not finish opening its local services. Patient records cannot be used in this session."),
        QStringLiteral("Close Halvyra completely and reopen it once. If this happened during a transfer or restore, keep "
                       "the original device and all backup files."),
        QStringLiteral("Do not uninstall Halvyra or clear its app data. These actions can remove records and recovery "
                       "information."),
        QStringLiteral("If this screen returns, contact ") + supportEmail()
            + QStringLiteral(". Describe what happened before startup failed; do not email patient records, passwords, "
                             "or backup files."),
    };
    // The stage goes last and gets its full stop here, so it should arrive without one: "database"
    // becomes "Startup stopped at: database."
    if (!stage.isEmpty())
        paragraphs.append(QStringLiteral("Startup stopped at: ") + stage + QLatin1Char('.'));
    return paragraphs.join(QStringLiteral("\n\n"));
}
