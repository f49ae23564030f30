#pragma once

#include "runtime/instant.h"
#include "services/local_record_context.h"
#include "services/sync/messaging_send_log_state.h"

#include <QSet>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

class Database;

// The clinic-wide messaging limits kept as shared settings: the send log
// "messaging_send_log_v1" (150 counted sends per UTC day, 4,000 ms apart), the opt-out set
// "messaging_opt_out_v1" and the compare-and-set write of "template_recall_rules". Each change
// is one read-modify-write inside one local commit with its sharedSetting event, under a
// read binding checked before, inside and after the commit.
//
// Inbound values of the two messaging settings are merged, never taken whole
// (mergeInboundOptOut, mergeInboundSendLog): a concurrent change made on another device is
// kept, an opt-out made anywhere survives, and counts never go down.
class MessagingLimitsStore {
public:
    using BindingCapture = std::function<std::optional<LocalWriteBinding>()>;

    static constexpr std::int64_t kDailyCap = 150;
    static constexpr std::int64_t kMinimumGapMs = 4000;
    static const QString kSendLogKey;    // "messaging_send_log_v1"
    static const QString kOptOutKey;     // "messaging_opt_out_v1"
    static const QString kRecallRulesKey;  // "template_recall_rules"

    MessagingLimitsStore(LocalRecordContext context, BindingCapture captureBinding);

    // StateError "Local database is unavailable.", "messaging_send_log_database_rebound",
    // "messaging_daily_cap_reached", "messaging_minimum_gap"; the send log codec's FormatErrors.
    MessagingSendLogState commitMessagingSendLog(Instant sentAt);
    // True when the set changed. FormatError "messaging_opt_out_phone_invalid" first; then
    // "Local database is unavailable.", "messaging_opt_out_database_rebound", codec errors.
    // `alsoInCommit`, when given, runs in the change's own transaction (in a savepoint of its
    // own: what it throws undoes only its writes); `alsoDone` says whether it was committed.
    bool commitMessagingOptOutMutation(bool optOut, const QString& phone,
                                       const std::function<void(Database& tx)>& alsoInCommit = {},
                                       bool* alsoDone = nullptr);
    // StateError "recall_rules_database_rebound", "recall_rules_write_conflict",
    // "recall_rules_writeback_mismatch".
    void saveRecallRulesForBinding(const LocalWriteBinding& binding, const QString& rules,
                                   const std::optional<QString>& expected);

    // The stored opt-out set (from the bound handle when given). StateError "Local database is
    // unavailable." while closed; the codec's FormatError for an unreadable value: an
    // unreadable list is never read as empty.
    QSet<QString> optedOutPhones(Database* bound = nullptr) const;
    // Whether the phone's canonical form is opted out: false for a blank phone, none for a
    // phone that has no canonical form. Fails as optedOutPhones does.
    std::optional<bool> optOutStanding(const QString& phone, Database* bound = nullptr) const;
    // The stored send log decoded against nowMs. StateError "Local database is unavailable."
    // while closed; the codec's FormatError for an unreadable or out-of-bounds value (a last
    // send later than nowMs among them).
    MessagingSendLogState readSendLog(std::int64_t nowMs) const;

    // Inbound merge of a peer's "messaging_opt_out_v1", inside the apply transaction: the
    // phones the peer added since its previous value are added, the phones it removed are
    // removed unless an opt-out of that phone is known from the removal's time or later, and
    // every other local phone stays. Stores and returns the merged canonical text. The peer's
    // previous value and the time of the newest opt-out known per phone are device-local rows.
    static QString mergeInboundOptOut(Database& tx, const QString& incoming, const QString& sourceDeviceId,
                                      std::int64_t eventMicros);
    // Inbound merge of a peer's "messaging_send_log_v1": the later day wins; on the same day
    // the higher count; the last send is the later of the two, a peer's time after nowMs
    // taken as nowMs. Stores and returns the merged text.
    static QString mergeInboundSendLog(Database& tx, const QString& incoming, std::int64_t nowMs);
    // Records an opt-out of the phone known at this time (a local opt-out, or a merge).
    static void markOptOut(Database& tx, const QString& canonicalPhone, std::int64_t micros);

private:
    LocalWriteBinding requireBinding(const char* reboundCode) const;
    std::shared_ptr<Database> requireDatabase() const;

    LocalRecordContext _ctx;
    BindingCapture _capture;
};
