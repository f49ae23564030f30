/*
 * Builds a WhatsApp opening line or a telephone link from a doctor's name, a consultation mode and
 * a stored phone, and hands it to an injected launcher. The two entry points are independent of
 * each other and keep no state between calls beyond those launchers. Each rejects a phone it
 * cannot use before anything opens and reports the outcome as a value.
 */
#include "services/visits/teleconsult_launcher.h"

#include "runtime/text_utils.h"
#include "services/outreach/direct_care_authorization.h"
#include "services/phone_identity.h"
#include "services/registry/external_url_launcher.h"

#include <QUrl>

TeleconsultLauncher::TeleconsultLauncher(Dependencies dependencies) : _deps(std::move(dependencies)) {}

QString TeleconsultLauncher::openingLine(const QString& doctorName, ConsultationMode mode)
{
    QString name = TextUtils::trim(doctorName);
    if (name.isEmpty())
        name = QStringLiteral("Your doctor");
    switch (mode.value()) {
    case ConsultationMode::Value::video:
        return name + QStringLiteral(" here. Ready for your video consultation whenever you are.");
    case ConsultationMode::Value::audio:
        return name + QStringLiteral(" here. I am about to call you about your consultation.");
    case ConsultationMode::Value::text:
        return name + QStringLiteral(" here, about your consultation. Please tell me how you have been.");
    // An in-person visit has no opening line, so it leaves the switch and gets the empty text
    // below.
    case ConsultationMode::Value::inPerson:
        break;
    }
    return QString();
}

QString TeleconsultLauncher::telUri(const QString& phone)
{
    const QString canonical = PhoneIdentity::canonical(phone);
    // Without this an unusable phone would become the bare "tel:+", which callWithResult could not
    // tell from a real number.
    if (canonical.isEmpty())
        return QString();
    // The stored Indian form is "91" and ten digits without its "+"; dialled like that it is a
    // local number starting 91, so the dialler gets the international form.
    return QStringLiteral("tel:") + (canonical.startsWith(u'+') ? canonical : QStringLiteral("+") + canonical);
}

WhatsAppLaunchResult TeleconsultLauncher::messageWithResult(const QString& doctorName, ConsultationMode mode,
                                                            const QString& phone)
{
    // Checked first, so an in-person visit gives openFailed even when the phone is unusable as
    // well.
    if (mode == ConsultationMode::inPerson)
        return {WhatsAppLaunchOutcome::openFailed};
    const auto authorization = DirectCareAuthorization::forPhone(phone);
    if (!authorization)
        return {WhatsAppLaunchOutcome::invalidPhone};
    if (!_deps.whatsApp)
        return {WhatsAppLaunchOutcome::openFailed};
    return _deps.whatsApp().launchWithResult(openingLine(doctorName, mode), phone, authorization);
}

WhatsAppLaunchResult TeleconsultLauncher::callWithResult(const QString& phone)
{
    const QString uri = telUri(phone);
    if (uri.isEmpty())
        return {WhatsAppLaunchOutcome::invalidPhone};
    return {open(uri) ? WhatsAppLaunchOutcome::opened : WhatsAppLaunchOutcome::openFailed};
}

bool TeleconsultLauncher::open(const QString& uri)
{
    if (!_deps.urls)
        return false;
    // A launcher that throws counts as one that did not open, so callWithResult answers openFailed
    // instead of letting the exception out.
    try {
        return _deps.urls->openExternal(QUrl(uri));
    } catch (...) {
        return false;
    }
}
