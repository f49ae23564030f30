#pragma once

#include "services/consultation_mode.h"
#include "services/outreach/whatsapp_launcher.h"

#include <QString>
#include <functional>
#include <memory>

class ExternalUrlLauncher;

// The remote half of a teleconsultation started from the visit note: a WhatsApp chat to the
// patient with an opening line that fits the mode (through the one WhatsApp hand-off, as direct
// care of this patient's phone, so neither the opt-out list nor the messaging limits apply), or
// the telephone dialler for a phone consultation. Outcomes only: opened, openFailed and
// invalidPhone. Synchronous; call it off the UI thread.
class TeleconsultLauncher {
public:
    struct Dependencies {
        std::function<WhatsAppLauncher&()> whatsApp;  // none: nothing opens
        std::shared_ptr<ExternalUrlLauncher> urls;    // the desktop's URL launcher (the dialler)
    };

    explicit TeleconsultLauncher(Dependencies dependencies);

    // The doctor's trimmed name ("Your doctor" when blank) and the mode's sentence; empty for an
    // in-person visit.
    static QString openingLine(const QString& doctorName, ConsultationMode mode);
    // The dialler's URI of a stored phone: "tel:" and the canonical number in international
    // form with its "+" ("tel:+919876543210"); empty when the phone is not usable.
    static QString telUri(const QString& phone);

    WhatsAppLaunchResult messageWithResult(const QString& doctorName, ConsultationMode mode, const QString& phone);
    WhatsAppLaunchResult callWithResult(const QString& phone);

private:
    bool open(const QString& uri);
    Dependencies _deps;
};
