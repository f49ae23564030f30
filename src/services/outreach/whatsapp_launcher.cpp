/*
 * Turns a message and a phone number into WhatsApp links and opens the first one that works. A
 * launch settles the number, asks the consent service for a verdict, records the send and only
 * then tries the links; a direct-care authorization for the same number goes past both verdict and
 * count. refusalFor asks the same questions in advance and records nothing. Refusals and failed
 * opens come back as outcomes, each with a sentence for the user and a short name.
 */
#include "services/outreach/whatsapp_launcher.h"

#include "runtime/debug_log.h"
#include "services/outreach/messaging_consent_service.h"
#include "services/phone_identity.h"
#include "services/registry/external_url_launcher.h"

#include <QUrl>

namespace {

WhatsAppLaunchOutcome outcomeOf(MessagingSendVerdict verdict)
{
    switch (verdict) {
    case MessagingSendVerdict::optedOut:
        return WhatsAppLaunchOutcome::optedOut;
    case MessagingSendVerdict::tooSoon:
        return WhatsAppLaunchOutcome::tooSoon;
    case MessagingSendVerdict::dailyCapReached:
        return WhatsAppLaunchOutcome::dailyCapReached;
    case MessagingSendVerdict::allowed:
    case MessagingSendVerdict::consentUnavailable:
        break;
    }
    // Both callers filter out allowed before calling. If it did arrive here it would come out as a
    // refusal, never as permission.
    return WhatsAppLaunchOutcome::consentUnavailable;
}

}  // namespace

WhatsAppLauncher::WhatsAppLauncher(Dependencies dependencies) : _deps(std::move(dependencies)) {}

QString WhatsAppLauncher::formatPhone(const QString& phone)
{
    QString canonical = PhoneIdentity::canonical(phone);
    // The links take the number without its plus: "+4420" becomes "4420". An empty canonical form
    // stays empty, which launchWithResult and refusalFor report as an invalid phone.
    if (canonical.startsWith(QLatin1Char('+')))
        canonical.remove(0, 1);
    return canonical;
}

QString WhatsAppLauncher::encodeComponent(const QString& text)
{
    // Leaves the same characters bare as JavaScript's encodeURIComponent. "A & B" becomes
    // "A%20%26%20B", so an ampersand in a message cannot begin a new query parameter.
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!~*'()")));
}

QString WhatsAppLauncher::outcomeMessage(WhatsAppLaunchOutcome outcome)
{
    switch (outcome) {
    case WhatsAppLaunchOutcome::opened:
        return QStringLiteral("WhatsApp opened.");
    case WhatsAppLaunchOutcome::optedOut:
        return QStringLiteral("Messaging is blocked: this patient opted out.");
    case WhatsAppLaunchOutcome::consentUnavailable:
        return QStringLiteral("Messaging is blocked: consent storage is unavailable.");
    case WhatsAppLaunchOutcome::tooSoon:
        return QStringLiteral("Messaging is paused briefly to protect the clinic number.");
    case WhatsAppLaunchOutcome::dailyCapReached:
        return QStringLiteral("Today's messaging limit has been reached.");
    case WhatsAppLaunchOutcome::invalidPhone:
        return QStringLiteral("No valid WhatsApp phone number is saved.");
    case WhatsAppLaunchOutcome::openFailed:
        break;
    }
    // Outside the switch, so a value that matches no case still gets a text.
    return QStringLiteral("WhatsApp could not be opened on this device.");
}

QString WhatsAppLauncher::outcomeName(WhatsAppLaunchOutcome outcome)
{
    switch (outcome) {
    case WhatsAppLaunchOutcome::opened:
        return QStringLiteral("opened");
    case WhatsAppLaunchOutcome::optedOut:
        return QStringLiteral("optedOut");
    case WhatsAppLaunchOutcome::consentUnavailable:
        return QStringLiteral("consentUnavailable");
    case WhatsAppLaunchOutcome::tooSoon:
        return QStringLiteral("tooSoon");
    case WhatsAppLaunchOutcome::dailyCapReached:
        return QStringLiteral("dailyCapReached");
    case WhatsAppLaunchOutcome::invalidPhone:
        return QStringLiteral("invalidPhone");
    case WhatsAppLaunchOutcome::openFailed:
        break;
    }
    return QStringLiteral("openFailed");
}

QStringList WhatsAppLauncher::links(const QString& linkPhone, const QString& encodedText) const
{
    // open tries these in order: web client, click-to-chat, then the app's own scheme. Both
    // arguments go in as they are, so the text must already be percent-encoded.
    return {
        QStringLiteral("https://") + _deps.hosts.webClient + QStringLiteral("/send?phone=") + linkPhone
            + QStringLiteral("&text=") + encodedText,
        QStringLiteral("https://") + _deps.hosts.clickToChat + u'/' + linkPhone + QStringLiteral("?text=") + encodedText,
        QStringLiteral("whatsapp://send?phone=") + linkPhone + QStringLiteral("&text=") + encodedText,
    };
}

QString WhatsAppLauncher::bookingLink(const QString& phone) const
{
    // Only builds the link: consent is not asked and no send is counted.
    return QStringLiteral("https://") + _deps.hosts.clickToChat + u'/' + formatPhone(phone) + QStringLiteral("?text=")
           + encodeComponent(QStringLiteral("Hi, I want to book an appointment"));
}

WhatsAppLaunchResult WhatsAppLauncher::launchWithResult(const QString& message, const QString& phone,
                                                        const std::optional<DirectCareAuthorization>& directCare)
{
    const QString linkPhone = formatPhone(phone);
    if (linkPhone.isEmpty())
        return {WhatsAppLaunchOutcome::invalidPhone};
    // The consent service and the authorization work with the canonical form, plus included;
    // linkPhone is for the links alone.
    const QString canonical = PhoneIdentity::canonical(phone);
    if (directCare && directCare->phone() != canonical)
        return {WhatsAppLaunchOutcome::invalidPhone};  // an authorization covers exactly one number
    if (!directCare) {
        MessagingConsentService& consent = _deps.consent ? _deps.consent() : MessagingConsentService::instance();
        const MessagingSendVerdict verdict = consent.evaluate(canonical);
        if (verdict != MessagingSendVerdict::allowed) {
            HV_DEBUG("WhatsApp: ", QStringLiteral("WhatsApp send refused: ") + messagingSendVerdictName(verdict));
            return {outcomeOf(verdict)};
        }
        // Counted before anything opens: a crash after the count never gives a free send.
        try {
            consent.recordSent();
        } catch (...) {
            // A send that could not be counted is refused, or the limits would lose track of it.
            return {WhatsAppLaunchOutcome::consentUnavailable};
        }
    }
    // The count is not taken back when opening fails, so a failed attempt still uses up one send.
    return {open(linkPhone, encodeComponent(message)) ? WhatsAppLaunchOutcome::opened : WhatsAppLaunchOutcome::openFailed};
}

// An empty result means no refusal at this moment. launchWithResult evaluates again, so its answer
// can differ by then.
std::optional<WhatsAppLaunchOutcome> WhatsAppLauncher::refusalFor(const QString& phone) const
{
    if (formatPhone(phone).isEmpty())
        return WhatsAppLaunchOutcome::invalidPhone;
    MessagingConsentService& consent = _deps.consent ? _deps.consent() : MessagingConsentService::instance();
    const MessagingSendVerdict verdict = consent.evaluate(PhoneIdentity::canonical(phone));
    if (verdict != MessagingSendVerdict::allowed)
        return outcomeOf(verdict);
    return std::nullopt;
}

bool WhatsAppLauncher::open(const QString& linkPhone, const QString& encodedText)
{
    if (!_deps.urls)
        return false;
    for (const QString& link : links(linkPhone, encodedText)) {
        // The try sits inside the loop, so a link that throws costs only itself and the next one
        // still gets its turn.
        try {
            const QUrl url(link, QUrl::StrictMode);
            if (!url.isValid())
                continue;
            // Stops at the first success, so the message is not opened twice.
            if (_deps.urls->openExternal(url))
                return true;
        } catch (...) {
            // The next link.
        }
    }
    return false;
}
