#pragma once

#include "services/outreach/messaging_consent_unavailable.h"
#include "services/outreach/messaging_send_verdict.h"

#include <QString>
#include <functional>
#include <memory>

class Clock;
class Database;
class MessagingLimitsStore;

// The guardrails in front of every counted WhatsApp hand-off: the clinic-wide opt-out list
// ("messaging_opt_out_v1") and the send log ("messaging_send_log_v1": at most 150 counted sends
// in one UTC day, at least 4,000 ms apart, the gap also across a UTC midnight). It holds no
// state: every call reads the settings afresh. Reads fail closed: an unreadable list, log or
// phone never counts as empty, it refuses. Synchronous; call it off the UI thread.
class MessagingConsentService {
public:
    struct Dependencies {
        // The limits store of the open database, or null while it is closed.
        std::function<MessagingLimitsStore*()> limits;
        std::shared_ptr<const Clock> clock;
    };

    explicit MessagingConsentService(Dependencies dependencies);

    // The program's service (installed by the start-up composition); a service over nothing,
    // which refuses every send, until then.
    static MessagingConsentService& instance();
    static void install(std::shared_ptr<MessagingConsentService> service);
    static std::shared_ptr<MessagingConsentService> shared();

    // False for a blank phone (nothing to block); MessagingConsentUnavailable for a phone that
    // has no canonical form or when the list cannot be read. With `boundDatabase` the list is
    // read from that handle (the caller's read binding), else from the open database.
    bool isOptedOut(const QString& phone, Database* boundDatabase = nullptr) const;
    // Opt-out first, then the log: cap, then gap. Never throws MessagingConsentUnavailable.
    MessagingSendVerdict evaluate(const QString& phone) const;
    // Counts one send now; the store re-checks cap and gap inside its commit and its refusals
    // ("messaging_daily_cap_reached", "messaging_minimum_gap", ...) reach the caller unchanged.
    void recordSent();
    // Adds (optOut) or removes (allowAgain) the phone; a blank phone changes nothing. Every
    // failure of the read-modify-write becomes MessagingConsentUnavailable.
    // `alsoInCommit` runs in the change's own commit (`MessagingLimitsStore::
    // commitMessagingOptOutMutation`); `alsoDone` says whether it was committed with it.
    void optOut(const QString& phone, const std::function<void(Database& tx)>& alsoInCommit = {}, bool* alsoDone = nullptr);
    void allowAgain(const QString& phone, const std::function<void(Database& tx)>& alsoInCommit = {},
                    bool* alsoDone = nullptr);

    // The UTC day key "yyyy-MM-dd" of a time in milliseconds since the epoch.
    static QString dayKey(std::int64_t millis);

private:
    void mutate(bool add, const QString& phone, const std::function<void(Database& tx)>& alsoInCommit, bool* alsoDone);
    MessagingLimitsStore& requireLimits() const;

    Dependencies _deps;
};
