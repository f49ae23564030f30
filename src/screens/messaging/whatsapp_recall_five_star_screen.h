#pragma once

#include "screens/messaging/recall_campaign_screen.h"

// "Review & referral messages": the patients with a live five-star rating, each opened in
// WhatsApp with the review request ("review_request") or the referral message ("referral")
// in English or Hindi, today's attempts counted per kind. No message leaves while the setup
// does not allow it (a review template needs a usable review link). Quick replies "Send
// current message" and "Confirm <day>" (booked first). "Remove" deletes the patient's
// five-star rating only: a lower rating stays and keeps the low-rating follow-up.
class WhatsAppRecallFiveStarScreen : public RecallCampaignScreen {
    Q_OBJECT
public:
    explicit WhatsAppRecallFiveStarScreen(MessagingScreensEnvironment env, QWidget* parent = nullptr);

    static Config config();
};
