#pragma once

#include "services/consent/consent_event.h"
#include "services/consent/consent_ledger_read_result.h"
#include "services/consent/consent_pending_signed_forms.h"
#include "services/consent/consent_write_result.h"
#include "services/privacy/privacy_notice.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class ClinicUserStore;
class Clock;
class Database;
class LocalDocumentStore;
class SyncStoredRow;

// The patient's consent ledger: each event one append-once "consent" text document of the
// patient (id = event id), written through the local document store with its sync event, never
// edited or removed. Writing the same event again is recognised and reported as success; a
// different event under a used id is a conflict. A messaging entry then brings the clinic's
// opt-out list into line; when that fails the entry stays and the result says durable but
// partial.
//
// Calls are synchronous and made off the UI thread. The write-authority callbacks are asked on
// the calling thread and inside the store's transaction, so they must be thread-safe and do no
// UI work.
class ConsentStore {
public:
    using Authority = std::function<bool()>;

    struct Dependencies {
        std::function<LocalDocumentStore*()> documents;  // null while no database is open
        // The text form of the patient's "mobile_number", or none when there is no such patient.
        std::function<std::optional<QString>(const QString& patientId)> patientMobile;
        // MessagingConsentService::optOut and ::allowAgain: `alsoInCommit` (may be empty) runs in
        // the change's own commit, `alsoDone` (may be null) says whether it was committed.
        using FollowUp = std::function<void(const QString& phone, const std::function<void(Database& tx)>& alsoInCommit,
                                            bool* alsoDone)>;
        FollowUp optOut;
        FollowUp allowAgain;
        // The privacy notice in force (PrivacyNoticeStore::load); the built-in notice when unset.
        std::function<PrivacyNotice()> notice;
        std::shared_ptr<const Clock> clock;                    // default: the system clock
        // The staff roster, whose signed-in user an entry names as its taker (none: nobody).
        ClinicUserStore* staff = nullptr;
    };

    static const QString kDocType;      // "consent"
    static const QString kTextPayload;  // "text_payload"

    explicit ConsentStore(Dependencies dependencies);

    // Unreadable entries are counted, not thrown; a failure of the listing itself propagates.
    ConsentLedgerReadResult readEventsFor(const QString& patientId) const;
    // The event's "captured_by" names the signed-in clinic user, when one is signed in.
    ConsentEvent prepare(ConsentPurpose purpose, bool granted, ConsentMethod method, const QString& noticeVersion,
                         const QString& detail, const QString& patientId, std::optional<Instant> at = std::nullopt,
                         std::optional<QString> eventId = std::nullopt) const;
    // Never throws.
    ConsentWriteResult write(const ConsentEvent& event, const Authority& authority) const;
    // The events in order, as `write` writes each, with their entries in one commit: the
    // answers, one per event up to and including the first that is not stored (the later ones
    // are not written); the messaging follow-ups run after the commit. `alsoWhenAllStored` runs
    // in the last commit of the write once every entry is on file, in a savepoint of its own: the
    // entries' commit when no messaging follow-up writes after it, else the last follow-up's
    // commit provided every follow-up before it succeeded; `alsoDone` says whether it was
    // committed. Never throws.
    QList<ConsentWriteResult> writeAll(const QList<ConsentEvent>& events, const Authority& authority,
                                       const std::function<void(Database& tx)>& alsoWhenAllStored = {},
                                       bool* alsoDone = nullptr) const;
    // A spoken agreement or withdrawal under the current notice. Never throws.
    ConsentWriteResult recordTyped(std::optional<QString> eventId, bool granted, const Authority& authority,
                                   const QString& patientId, ConsentPurpose purpose,
                                   std::optional<Instant> at = std::nullopt) const;

    // Completes the ledger entries of signed forms that were filed but whose entries a crash
    // left unwritten, under their own ids; a form not filed (yet) waits, and is added to
    // `unfiled` when given. Answers the days of the forms now complete, whose records are
    // cleared. Failures leave the record for the next try.
    QStringList completeSignedForms(const QList<ConsentPendingSignedForms::Form>& forms, const Authority& authority,
                                    const ConsentPendingSignedForms& pending,
                                    QList<ConsentPendingSignedForms::Form>* unfiled = nullptr) const;

    // Whether an event is fit to be written (id unpadded and set, patient set, a known purpose
    // under its wire name, valid related ids).
    static bool isValidForWriting(const ConsentEvent& event);
    // Names the point between the entries' commit and their messaging follow-ups
    // ("ledger_committed") for the kill tests; unset for staff.
    static void setStepHook(std::function<void(const QString& step)> hook);
    // "consent_" + the time in whole milliseconds since the epoch + "_" + the id + ".json".
    static QString fileNameFor(const ConsentEvent& event);
    // Whether a stored row is this event written before.
    static bool isEquivalentRow(const SyncStoredRow& row, const ConsentEvent& event, const QString& json);

    Instant now() const;
    // The notice the screens show and every new entry records.
    PrivacyNotice notice() const;

private:
    void messagingFollowUp(const ConsentEvent& event, const std::function<void(Database& tx)>& alsoInCommit = {},
                           bool* alsoDone = nullptr) const;

    Dependencies _deps;
};
