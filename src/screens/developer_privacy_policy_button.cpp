/*
 * Sets its press handler after construction, holding the button through a QPointer so that the
 * dialog is opened only while the button still exists.
 */
#include "screens/developer_privacy_policy_button.h"

#include "screens/privacy/privacy_policy_dialog.h"

#include <QPointer>

DeveloperPrivacyPolicyButton::DeveloperPrivacyPolicyButton(QWidget* parent)
    : ClinicalButton(QStringLiteral("Halvyra privacy policy"), ClinicalButtonVariant::quiet, nullptr, parent)
{
    setObjectName(QStringLiteral("developer-privacy-policy"));
    QPointer<ClinicalButton> self(this);
    setOnPressed([self] {
        if (self)
            PrivacyPolicyDialog::open(self);
    });
}
