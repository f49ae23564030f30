#pragma once

#include "screens/messaging/recall_campaign_screen.h"

// "Patient booking recall": every live patient whose latest appointment is six months old or
// more (the removed ones and those without a phone left out), each opened in WhatsApp with the
// mass recall template and a booking link, recorded as "whatsapp_recall_all"; quick replies
// "Send available slots" ("recall_slots") and "Confirm <day>" ("appointment_confirmation",
// booked first). "Remove" takes the patient off this queue for good, on every device.
class WhatsAppRecallAllPatientsScreen : public RecallCampaignScreen {
    Q_OBJECT
public:
    explicit WhatsAppRecallAllPatientsScreen(MessagingScreensEnvironment env, QWidget* parent = nullptr);

    static Config config();
};
