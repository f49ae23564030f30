#pragma once

#include "services/appointments/waitlist.h"
#include "services/local_record_context.h"

#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class Database;
class LocalDocumentStore;
class MessagingLimitsStore;

// The stored side of the waitlist: entries as "waitlist" text documents among the local
// documents (so they sync like any document), offers as message-log rows of the type
// "waitlist_offer:<slot key>", and the candidates of a freed slot ranked by Waitlist.
// Entries are read oldest first and only while waiting, so entries taken off the list never
// crowd waiting ones out of the read's bound.
class WaitlistStore {
public:
    static constexpr int kReadLimit = 5000;
    static const QString kDocType;  // "waitlist"

    struct Dependencies {
        std::function<std::shared_ptr<Database>()> database;  // null while closed
        std::function<std::optional<LocalWriteBinding>()> captureBinding;
        LocalDocumentStore* documents = nullptr;
        MessagingLimitsStore* consent = nullptr;
        std::shared_ptr<const Clock> clock;  // default: the system clock
    };

    explicit WaitlistStore(Dependencies deps);

    // None when nothing was saved (blank patient id, database closed, binding stale).
    std::optional<WaitlistEntry> add(const std::optional<LocalWriteBinding>& binding, const QString& patientId,
                                     const QString& patientName, const QString& mobile, const QString& note,
                                     const QSet<int>& preferredWeekdays, TimeBand timeBand);
    QList<WaitlistEntry> waiting();
    QSet<QString> offeredFor(const QString& slotKey);
    static QString offerMessageType(const QString& slotKey) { return QStringLiteral("waitlist_offer:") + slotKey; }
    // An entry whose mobile is not a readable phone is skipped (code "waitlist_mobile_invalid"
    // in the debug log); an unreadable opt-out list fails the whole ranking.
    QList<WaitlistMatch> forSlot(const QSet<QString>& alreadyOffered, const ClinicDateTime& slot, bool slotHasTime);
    bool fulfil(const WaitlistEntry& entry);

private:
    bool write(const WaitlistEntry& entry, const std::optional<LocalWriteBinding>& binding);
    const Clock& clock() const;

    Dependencies _deps;
};
