#pragma once

#include "services/outreach/direct_care_authorization.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class ExternalUrlLauncher;
class MessagingConsentService;

enum class WhatsAppLaunchOutcome {
    opened,
    optedOut,
    consentUnavailable,
    tooSoon,
    dailyCapReached,
    invalidPhone,
    openFailed,
};

struct WhatsAppLaunchResult {
    WhatsAppLaunchOutcome outcome = WhatsAppLaunchOutcome::openFailed;
    bool operator==(const WhatsAppLaunchResult&) const = default;
};

// The one hand-off of a prepared message to WhatsApp, for a person to press send: the link
// phone, the guardrails (opt-out list, 150 counted sends a UTC day, 4,000 ms apart), the count
// before anything opens, then three links in turn until the desktop opens one: WhatsApp's web
// client, its click-to-chat service, the app's "whatsapp" scheme. Synchronous; call it off the
// UI thread (the desktop launcher reaches the UI thread itself).
class WhatsAppLauncher {
public:
    struct Hosts {
        QString webClient = QStringLiteral("web.whatsapp.com");
        QString clickToChat = QStringLiteral("wa.me");
    };
    struct Dependencies {
        std::function<MessagingConsentService&()> consent;  // default MessagingConsentService::instance()
        std::shared_ptr<ExternalUrlLauncher> urls;          // the desktop's URL launcher
        Hosts hosts;
    };

    explicit WhatsAppLauncher(Dependencies dependencies);

    // The canonical phone without its leading "+": "91" and ten digits for an Indian mobile, the
    // country code and number otherwise, or the empty text when the phone cannot be read.
    static QString formatPhone(const QString& phone);
    // The text as a URI component: UTF-8, everything but letters, digits and - _ . ! ~ * ' ( )
    // percent-encoded.
    static QString encodeComponent(const QString& text);
    static QString outcomeMessage(WhatsAppLaunchOutcome outcome);
    static QString outcomeName(WhatsAppLaunchOutcome outcome);

    // Only an unexpected error of the verdict itself reaches the caller; every refusal and
    // failure of the guardrails, the count and the links is an outcome.
    WhatsAppLaunchResult launchWithResult(const QString& message, const QString& phone,
                                          const std::optional<DirectCareAuthorization>& directCare = std::nullopt);

    // The guardrails' answer for the phone without counting a send or opening anything: the
    // outcome that launchWithResult would refuse with now, or none when it would go ahead.
    // Lets a caller that must do its own write first (a booking) ask before writing.
    std::optional<WhatsAppLaunchOutcome> refusalFor(const QString& phone) const;

    // The three links for a link phone and an encoded text, in the order they are tried.
    QStringList links(const QString& linkPhone, const QString& encodedText) const;
    // The click-to-chat link to the phone with "Hi, I want to book an appointment" (an empty
    // number part when the phone cannot be read).
    QString bookingLink(const QString& phone) const;
    const Hosts& hosts() const { return _deps.hosts; }

private:
    bool open(const QString& linkPhone, const QString& encodedText);

    Dependencies _deps;
};
