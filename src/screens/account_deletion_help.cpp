#include "screens/account_deletion_help.h"

#include "screens/clinic_sign_in_gate.h"
#include "screens/shell_widgets.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QUrlQuery>

QString AccountDeletionHelp::supportAddress() { return ClinicSignInGate::supportAddress(); }

QUrl AccountDeletionHelp::draftUrl()
{
    const QString body = QStringLiteral("I request deletion of my Halvyra account and associated account data.\n\nAccount email: ");
    QUrl url(QStringLiteral("mailto:") + supportAddress());
    url.setQuery(QStringLiteral("subject=") + QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("Halvyra account deletion request")))
                     + QStringLiteral("&body=") + QString::fromLatin1(QUrl::toPercentEncoding(body)),
                 QUrl::StrictMode);
    return url;
}

QWidget* AccountDeletionHelp::open(QWidget* context, std::function<bool(const QUrl&)> launch)
{
    if (!launch)
        launch = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    auto* status = ShellWidgets::text(QString(), ShellWidgets::Role::body);
    status->setObjectName(QStringLiteral("account-deletion-status"));
    status->setVisible(false);
    auto* address = ShellWidgets::text(supportAddress(), ShellWidgets::Role::label);
    auto* content = ShellWidgets::column({address, status}, 10);
    QPointer<ClinicalTextLabel> shown(status);
    auto setStatus = [shown](const QString& text) {
        if (!shown)
            return;
        shown->setText(text);
        shown->setVisible(!text.isEmpty());
        shown->setAccessibleDescription(text);
    };
    auto* copy = new ClinicalButton(QStringLiteral("Copy email address"), ClinicalButtonVariant::secondary, [setStatus] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard) {
            clipboard->setText(supportAddress());
            setStatus(QStringLiteral("Email address copied. Send your request to this address."));
        } else {
            setStatus(QStringLiteral("Could not copy the address. Select the address below or type it into your email app."));
        }
    });
    copy->setIcon(ClinicalIcon::copy);
    auto* draft = new ClinicalButton(QStringLiteral("Open email draft"), ClinicalButtonVariant::primary, [setStatus, launch] {
        bool opened = false;
        try {
            opened = launch(draftUrl());
        } catch (...) {
        }
        setStatus(opened ? QStringLiteral("Review and send the draft in your email app. Halvyra cannot confirm whether it was sent or "
                                          "received.")
                         : QStringLiteral("The email app could not be opened. Copy the address below and send your request from an "
                                          "email app or website."));
    });
    draft->setIcon(ClinicalIcon::send);
    const QString message =
        QStringLiteral("Contact Orin Vashtel at the address below to request deletion of your Halvyra sign-in account and "
                       "associated account data. Include your account email and say that you want to delete the account.\n\n"
                       "Support must verify account ownership before deletion. If you manage a shared clinic, explain this so "
                       "access for other staff and handling of clinical records can be reviewed. This does not delete your "
                       "Google account or automatically erase patient records on clinic devices or Drive.\n\n"
                       "Do not send passwords, sign-in codes, recovery phrases, the clinic's access codes or patient records. "
                       "Opening a draft does not submit a request.");
    ClinicalDialog* dialog = showClinicalDialog(context, QStringLiteral("Delete your Halvyra account"),
                                                ClinicalDialogKind::information, {copy, draft}, message, content);
    if (dialog)
        dialog->setObjectName(QStringLiteral("account-deletion-dialog"));
    return dialog;
}

QWidget* AccountDeletionHelp::deletionButton()
{
    auto* button = new ClinicalButton(QStringLiteral("Request account deletion"), ClinicalButtonVariant::quiet);
    button->setObjectName(QStringLiteral("account-deletion-help"));
    QPointer<ClinicalButton> self(button);
    button->setOnPressed([self] {
        if (self)
            open(self);
    });
    return button;
}

static void initPolicyAssets() { Q_INIT_RESOURCE(halvyra_assets); }

std::optional<QString> AccountDeletionHelp::privacyPolicyText()
{
    static const bool registered = (initPolicyAssets(), true);
    (void)registered;
    QFile file(QStringLiteral(":/halvyra/assets/PRIVACY_POLICY.md"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QString text = QString::fromUtf8(file.readAll());
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (text.trimmed().isEmpty())
        return std::nullopt;
    return text;
}

QWidget* AccountDeletionHelp::privacyPolicyButton()
{
    auto* button = new ClinicalButton(QStringLiteral("Halvyra privacy policy"), ClinicalButtonVariant::quiet);
    button->setObjectName(QStringLiteral("developer-privacy-policy"));
    QPointer<ClinicalButton> self(button);
    button->setOnPressed([self] {
        if (!self)
            return;
        const std::optional<QString> text = privacyPolicyText();
        auto* close = new ClinicalButton(QStringLiteral("Close policy"), ClinicalButtonVariant::primary);
        ClinicalDialog* dialog = showClinicalDialog(
            self, QStringLiteral("Halvyra privacy policy"), ClinicalDialogKind::information, {close},
            text.value_or(QStringLiteral("The privacy policy could not be read from this build. Ask ") + supportAddress()
                          + QStringLiteral(" for a copy.")));
        if (dialog)
            close->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, std::nullopt); });
    });
    return button;
}
