/*
 * Keeps waitlist entries as local documents whose content is the entry's JSON. add and fulfil both
 * go through write, which saves only under a current database binding; waiting reads the open
 * entries back. forSlot joins that list with the opt-out state of each mobile and leaves the
 * ranking to Waitlist::forSlot.
 */
#include "services/appointments/waitlist_store.h"
#include "services/local_write_binding_changed.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/media/local_document_store.h"
#include "services/outreach/messaging_limits_store.h"
#include "storage/database.h"

#include <QUuid>

const QString WaitlistStore::kDocType = QStringLiteral("waitlist");

WaitlistStore::WaitlistStore(Dependencies deps) : _deps(std::move(deps)) {}

const Clock& WaitlistStore::clock() const { return _deps.clock ? *_deps.clock : Clock::system(); }

// Gives nullopt for a blank patient id or a failed write, so a returned entry has been saved. The
// wanted range is left unset, which puts no date limit on the slots.
std::optional<WaitlistEntry> WaitlistStore::add(const std::optional<LocalWriteBinding>& binding, const QString& patientId,
                                                const QString& patientName, const QString& mobile, const QString& note,
                                                const QSet<int>& preferredWeekdays, TimeBand timeBand)
{
    WaitlistEntry entry;
    entry.patientId = TextUtils::trim(patientId);
    if (entry.patientId.isEmpty())
        return std::nullopt;
    entry.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    entry.patientName = TextUtils::trim(patientName);
    entry.mobile = TextUtils::trim(mobile);
    entry.note = TextUtils::trim(note);
    entry.createdAt = ClinicDateTime::now(clock()).toUtc();
    entry.preferredWeekdays = preferredWeekdays;
    entry.timeBand = timeBand;
    if (!write(entry, binding))
        return std::nullopt;
    return entry;
}

bool WaitlistStore::write(const WaitlistEntry& entry, const std::optional<LocalWriteBinding>& given)
{
    // The caller's binding takes precedence; only without one is a binding captured here.
    const std::optional<LocalWriteBinding> binding = given ? given : (_deps.captureBinding ? _deps.captureBinding() : std::nullopt);
    // A binding without an isCurrent function passes this test; one whose function returns false
    // stops the write before anything is saved.
    if (!binding || (binding->isCurrent && !binding->isCurrent()) || !_deps.documents)
        return false;
    LocalDocumentStore::SaveOptions options;
    // The database pointer is turned into a number that serves to identify it. The two checks
    // travel along with it to the document store.
    options.binding = LocalDocumentBinding{reinterpret_cast<std::uintptr_t>(binding->database.get()), binding->isCurrent,
                                           binding->isCurrentInTransaction};
    options.fileContent = QString::fromUtf8(entry.toJsonText());
    // The entry's own creation time, not the present, also when fulfil writes an older entry
    // again.
    options.createdAt = entry.createdAt.instant().toIsoString();
    try {
        // A binding that changes during the save is reported as false, like the early return
        // above. Other exceptions pass through to the caller.
        return _deps.documents->saveLocalDocument(kDocType, QStringLiteral("Waitlist: ") + entry.patientName,
                                                  LocalDocumentStore::kTextPayload, entry.id, entry.patientId, kDocType,
                                                  options);
    } catch (const LocalWriteBindingChanged&) {
        return false;
    }
}

QList<WaitlistEntry> WaitlistStore::waiting()
{
    QList<WaitlistEntry> out;
    auto db = _deps.database ? _deps.database() : nullptr;
    if (!db)
        return out;
    // Entries taken off the list (written with a text "fulfilled_at") are left out in the
    // query, so the bound counts waiting entries only; the decode below decides for the rest.
    const auto rows = db->query(QStringLiteral("SELECT file_content FROM local_documents WHERE doc_type = ? AND "
                                               "deleted_at IS NULL AND COALESCE(file_content, '') NOT LIKE ? ESCAPE '\\' "
                                               "ORDER BY created_at ASC, id ASC LIMIT ?"),
                                {kDocType, QStringLiteral("%\"fulfilled\\_at\":\"%"), kReadLimit});
    for (const auto& row : rows) {
        // A row that is not valid JSON or not a usable entry is passed over, so one damaged
        // document does not hide the others.
        const auto read = JsonReader::read(row.at(0).toText().toUtf8());
        if (!read)
            continue;
        auto entry = WaitlistEntry::tryFromJson(read.value);
        if (entry && !entry->fulfilledAt)
            out.append(std::move(*entry));
    }
    return out;
}

QSet<QString> WaitlistStore::offeredFor(const QString& slotKey)
{
    QSet<QString> out;
    auto db = _deps.database ? _deps.database() : nullptr;
    if (!db)
        return out;
    // The slot is part of the message type, so only offers logged for this slot key are found.
    for (const auto& row : db->query(QStringLiteral("SELECT target_id FROM message_logs WHERE message_type = ? AND "
                                                    "deleted_at IS NULL"),
                                     {offerMessageType(slotKey)})) {
        const QString id = row.at(0).toText();
        if (!id.isEmpty())
            out.insert(id);
    }
    return out;
}

QList<WaitlistMatch> WaitlistStore::forSlot(const QSet<QString>& alreadyOffered, const ClinicDateTime& slot, bool slotHasTime)
{
    const QList<WaitlistEntry> entries = waiting();
    QList<WaitlistEntry> candidates;
    QSet<QString> optedOut;
    qsizetype unreadable = 0;
    for (const WaitlistEntry& entry : entries) {
        // An entry with a blank mobile skips the lookup and is dropped later by the ranking.
        if (!TextUtils::trim(entry.mobile).isEmpty() && _deps.consent) {
            const std::optional<bool> standing = _deps.consent->optOutStanding(entry.mobile);
            // No answer means the opt-out state of this number is unknown; the entry is left out
            // rather than treated as willing.
            if (!standing) {
                ++unreadable;
                continue;
            }
            if (*standing)
                optedOut.insert(entry.patientId);
        }
        candidates.append(entry);
    }
    // Logs the count alone, without names or numbers.
    if (unreadable > 0)
        DebugLog::print(u"WaitlistStore: ", QStringLiteral("waitlist_mobile_invalid (%1 skipped).").arg(unreadable));
    return Waitlist::forSlot(alreadyOffered, candidates, ClinicDateTime::now(clock()).toLocal(), optedOut, slot, slotHasTime);
}

bool WaitlistStore::fulfil(const WaitlistEntry& entry)
{
    // Works on a copy with the same id, so the caller's entry stays unchanged even when the write
    // succeeds.
    WaitlistEntry taken = entry;
    taken.fulfilledAt = ClinicDateTime::now(clock()).toUtc();
    // Passing no binding makes write capture one at this moment.
    return write(taken, std::nullopt);
}
