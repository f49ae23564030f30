/*
 * Stores and reads the consent ledger, one text document per event. A write validates and encodes
 * the events, appends them through the document store in one call, and then passes each messaging
 * choice on to the opt-out or allow-again call for the patient's mobile number. The authority is
 * asked before the store is reached and also goes with each append as its guard. Results follow
 * the order of the events and end at the first one that could not be appended, while a failed
 * follow-up is reported as partial and does not end them. Writing an event again under the same id
 * is meant to find its stored row, which is how interrupted forms are completed.
 */
#include "services/consent/consent_store.h"

#include "services/clinic_users/clinic_actor.h"
#include "services/clinic_users/clinic_user_store.h"

#include "runtime/named_step_hook.h"
#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "runtime/secure_random.h"
#include "runtime/text_utils.h"
#include "services/consent/patient_consent_authority_exception.h"
#include "services/media/local_document_store.h"
#include "services/media/patient_erasure_barrier_exception.h"
#include "services/patient_number.h"
#include "services/sync/sync_stored_row.h"

#include <QSet>
#include <algorithm>
#include <mutex>

const QString ConsentStore::kDocType = QStringLiteral("consent");
const QString ConsentStore::kTextPayload = QStringLiteral("text_payload");

namespace {

// One hook for the whole process, shared by all stores.
NamedStepHook gStepHook;

void step(const char* name) { gStepHook.note(name); }

QString textOf(const SyncStoredRow& row, const QString& column)
{
    // A column that holds no text reads as empty, so the comparisons below need no case for null.
    const QString* text = row.value(column).json().stringPtr();
    return text ? *text : QString();
}

QString searchTagsFor(const ConsentEvent& event)
{
    // isEquivalentRow compares these tags too, so a change to their form would keep rows already
    // stored from matching their own event.
    return QStringLiteral("consent ") + (event.purpose ? ConsentPurposes::wireName(*event.purpose) : event.purposeText);
}

}  // namespace

ConsentStore::ConsentStore(Dependencies dependencies) : _deps(std::move(dependencies))
{
    // The system clock is not owned by the store, so the shared pointer gets a deleter that does
    // nothing.
    if (!_deps.clock)
        _deps.clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
}

Instant ConsentStore::now() const { return _deps.clock->now(); }

PrivacyNotice ConsentStore::notice() const { return _deps.notice ? _deps.notice() : PrivacyNotice::builtIn(); }

ConsentLedgerReadResult ConsentStore::readEventsFor(const QString& patientId) const
{
    const QString patient = PatientNumber::canonical(patientId);
    ConsentLedgerReadResult out;
    LocalDocumentStore* documents = _deps.documents ? _deps.documents() : nullptr;
    // Without a store or a patient number the result is empty with a count of 0, the same as for a
    // patient with no entries.
    if (!documents || patient.isEmpty())
        return out;
    const QList<LocalDocumentStore::TextContent> rows = documents->getLiveTextContentsOfType(patient, kDocType);
    out.events.reserve(rows.size());
    for (const LocalDocumentStore::TextContent& row : rows) {
        const QString content = TextUtils::trim(row.content);
        if (content.isEmpty()) {
            ++out.unreadable;
            continue;
        }
        const JsonReader::Result read = JsonReader::read(content.toUtf8());
        std::optional<ConsentEvent> event;
        if (read.ok())
            event = ConsentEvent::tryFromJson(read.value);
        const QString& id = row.id;
        const QString rowPatient = row.patientId == patient ? patient : PatientNumber::canonical(row.patientId);
        // A row counts as the patient's event only when the document id equals the event's own id
        // and both the row and the event name this patient. A mismatch is counted as unreadable
        // instead of being shown under the wrong patient or id.
        if (!event || id.isEmpty() || id != event->id || rowPatient != patient
            || (event->patientId != rowPatient && PatientNumber::canonical(event->patientId) != rowPatient)) {
            ++out.unreadable;
            continue;
        }
        out.events.append(std::move(*event));
    }
    // The sort is stable, so events of equal time keep the order in which the document store gave
    // them. ConsentLedger::currentFor depends on that order, as the later of two equal times wins
    // there.
    std::stable_sort(out.events.begin(), out.events.end(),
                     [](const ConsentEvent& a, const ConsentEvent& b) { return a.at < b.at; });
    return out;
}

ConsentEvent ConsentStore::prepare(ConsentPurpose purpose, bool granted, ConsentMethod method, const QString& noticeVersion,
                                   const QString& detail, const QString& patientId, std::optional<Instant> at,
                                   std::optional<QString> eventId) const
{
    ConsentEvent event;
    // A caller that may have to retry passes its own id, so that the second attempt meets the
    // first one's document; a generated id makes a new entry each time.
    event.id = eventId ? *eventId : SecureRandom::uuidV4();
    event.patientId = PatientNumber::canonical(patientId);
    event.purpose = purpose;
    // Has to be the wire name of the purpose, or isValidForWriting refuses the event.
    event.purposeText = ConsentPurposes::wireName(purpose);
    event.granted = granted;
    event.at = at ? *at : now();
    event.method = method;
    event.noticeVersion = noticeVersion;
    event.detail = detail;
    // Who took it: the signed-in clinic user ("Asha Rao (Assistant)"); empty on a device that
    // does not ask who is using it.
    if (_deps.staff)
        if (const std::optional<ClinicActor> actor = ClinicActor::current(*_deps.staff))
            event.capturedBy = actor->describe();
    return event;
}

bool ConsentStore::isValidForWriting(const ConsentEvent& event)
{
    // The id doubles as the document id, and readEventsFor compares the two exactly, so a padded
    // or empty one is refused here.
    if (event.id.isEmpty() || TextUtils::trim(event.id) != event.id)
        return false;
    if (TextUtils::trim(event.patientId).isEmpty())
        return false;
    // An event read with an unknown purpose can be listed but not written again.
    if (!event.purpose || event.purposeText != ConsentPurposes::wireName(*event.purpose))
        return false;
    return event.relatedResourceIdsAreValid();
}

QString ConsentStore::fileNameFor(const ConsentEvent& event)
{
    const std::int64_t micros = event.at.micros();
    // Rounds down on both sides of 1970, where plain division would round towards zero: 1999
    // microseconds give 1, -1 gives -1 and -1001 gives -2. The name must come out the same each
    // time, as isEquivalentRow compares it.
    const std::int64_t millis = micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
    return QStringLiteral("consent_") + QString::number(millis) + u'_' + event.id + QStringLiteral(".json");
}

// Tells whether a stored row already is this event, by its columns first and its content last. The
// json must be the event's encoding under the canonical patient number, as eventsToWrite makes it.
bool ConsentStore::isEquivalentRow(const SyncStoredRow& row, const ConsentEvent& event, const QString& json)
{
    try {
        if (textOf(row, QStringLiteral("doc_type")) != kDocType)
            return false;
        if (PatientNumber::canonical(textOf(row, QStringLiteral("patient_id"))) != PatientNumber::canonical(event.patientId))
            return false;
        if (textOf(row, QStringLiteral("file_path")) != kTextPayload)
            return false;
        if (textOf(row, QStringLiteral("file_name")) != fileNameFor(event))
            return false;
        if (textOf(row, QStringLiteral("search_tags")) != searchTagsFor(event))
            return false;
        // A null or empty deletion time means a live row; a deleted one is not accepted as the
        // stored event.
        const SyncStoredValue& deleted = row.value(QStringLiteral("deleted_at"));
        if (!deleted.json().isNull() && !textOf(row, QStringLiteral("deleted_at")).isEmpty())
            return false;
        const QString content = textOf(row, QStringLiteral("file_content"));
        // Identical text settles it without parsing. Otherwise the stored text is read and encoded
        // again, so that a difference in spacing alone does not count.
        if (content == json)
            return true;
        const JsonReader::Result read = JsonReader::read(content.toUtf8());
        if (!read.ok())
            return false;
        std::optional<ConsentEvent> stored = ConsentEvent::tryFromJson(read.value);
        if (!stored || !isValidForWriting(*stored))
            return false;
        // The given json was encoded with the canonical number, so the stored event needs the same
        // before the two texts are compared.
        stored->patientId = PatientNumber::canonical(stored->patientId);
        return stored->encode() == json;
    } catch (const std::exception&) {
        return false;
    }
}

void ConsentStore::setStepHook(std::function<void(const QString& step)> hook)
{
    gStepHook.set(std::move(hook));
}

ConsentWriteResult ConsentStore::write(const ConsentEvent& given, const Authority& authority) const
{
    const QList<ConsentWriteResult> results = writeAll({given}, authority);
    // Calling first() on an empty list is undefined, so an empty answer is turned into a failure
    // for this event.
    return results.isEmpty() ? ConsentWriteResult::failed(given.id, ConsentWriteFailure::unavailable) : results.first();
}

namespace {

// The events up to the first that cannot be written (that one fails validation after them), each
// under its patient's canonical number, with its encoding.
struct EventsToWrite {
    // The two lists run in parallel: the encoding at an index belongs to the event at that index.
    QList<ConsentEvent> events;
    QStringList jsons;
    std::optional<ConsentWriteResult> invalid;
};

EventsToWrite eventsToWrite(const QList<ConsentEvent>& given)
{
    EventsToWrite out;
    for (const ConsentEvent& one : given) {
        if (!ConsentStore::isValidForWriting(one)) {
            // Of three events with a bad second one, the first is still written, the second is
            // reported as invalid and the third gets no result.
            out.invalid = ConsentWriteResult::failed(one.id, ConsentWriteFailure::validation);
            break;
        }
        ConsentEvent event = one;
        // Done before encoding, so that the row and its JSON carry the same patient number.
        event.patientId = PatientNumber::canonical(event.patientId);
        out.jsons.append(event.encode());
        out.events.append(std::move(event));
    }
    return out;
}

// The authority checked at each step that asks for it; PatientConsentAuthorityException when it
// no longer holds or cannot be asked.
bool requireAuthority(const ConsentStore::Authority& authority)
{
    bool current = false;
    try {
        current = authority && authority();
    } catch (...) {
        current = false;
    }
    // Thrown instead of returned as false, so that RefusedAppend can tell a lost authority from
    // other failures by its type.
    if (!current)
        throw PatientConsentAuthorityException();
    return true;
}

// The result of an append that was refused: an authority change or an erased patient is told with
// whether the entry got as far as its commit (then it stays stored).
class RefusedAppend {
public:
    // Both arguments are kept by reference and must outlive this object. The pointer is still null
    // when writeAll constructs it, so a copy would never see the store.
    RefusedAppend(const EventsToWrite& write, LocalDocumentStore*& documents) : _write(write), _documents(documents) {}

    ConsentWriteResult operator()(qsizetype i, const std::exception_ptr& error) const
    {
        const QString& id = _write.events.at(i).id;
        try {
            // Rethrowing lets the catch clauses sort the error by type; one of another type is
            // reported without a refusal reason.
            std::rethrow_exception(error);
        } catch (const PatientConsentAuthorityException&) {
            return ConsentWriteResult::failed(id, ConsentWriteFailure::unavailable, ConsentWriteRefusal::authorityChanged,
                                              storedAfterAll(i));
        } catch (const PatientErasureBarrierException&) {
            return ConsentWriteResult::failed(id, ConsentWriteFailure::unavailable, ConsentWriteRefusal::patientErased,
                                              storedAfterAll(i));
        } catch (...) {
            return ConsentWriteResult::failed(id, ConsentWriteFailure::unavailable);
        }
    }

private:
    // An error can arrive after the commit, so the row is read back and compared in full, not just
    // looked up by id. If that reading fails as well, the entry is reported as not stored.
    bool storedAfterAll(qsizetype i) const
    {
        try {
            if (!_documents)
                return false;
            const std::optional<SyncStoredRow> row = _documents->getDocumentById(_write.events.at(i).id);
            return row && ConsentStore::isEquivalentRow(*row, _write.events.at(i), _write.jsons.at(i));
        } catch (...) {
            return false;
        }
    }

    const EventsToWrite& _write;
    LocalDocumentStore*& _documents;  // set once the store is reached
};

// Whether `alsoWhenAllStored` joins the entries' commit: only when nothing of this write is left
// to do after it: every event valid, and no messaging follow-up that would write (its patient read
// as having no mobile number here, before the commit, and that reading is the follow-up's: those
// patients are in `readWithoutMobile`, which stays empty otherwise).
bool joinsTheCommit(const EventsToWrite& write, bool hasAlso,
                    const std::function<std::optional<QString>(const QString&)>& patientMobile,
                    QSet<QString>& readWithoutMobile)
{
    bool inCommit = hasAlso && !write.invalid && !write.events.isEmpty();
    for (qsizetype i = 0; inCommit && i < write.events.size(); ++i) {
        const ConsentEvent& event = write.events.at(i);
        if (event.purpose != ConsentPurpose::messaging)
            continue;
        std::optional<QString> mobile;
        try {
            // With no way to read the number the follow-up is bound to fail later, so this is
            // handled like a failed read and the extra work stays out of the commit.
            if (!patientMobile)
                throw StateError(QStringLiteral("consent_messaging_follow_up_unavailable"));
            mobile = patientMobile(event.patientId);
        } catch (...) {
            inCommit = false;
            break;
        }
        if (mobile && !mobile->isEmpty())
            inCommit = false;
        else
            readWithoutMobile.insert(event.patientId);
    }
    // With two messaging events, the first for a patient without a number and the second for one
    // with a number, the set is emptied again, so both follow-ups run and read the number
    // themselves.
    if (!inCommit)
        readWithoutMobile.clear();
    return inCommit;
}

// All the entries in one commit, each with its own checks, in order.
QList<LocalDocumentAppend> appendsFor(const EventsToWrite& write, const std::function<bool()>& guarded)
{
    QList<LocalDocumentAppend> appends;
    for (qsizetype i = 0; i < write.events.size(); ++i) {
        LocalDocumentAppendOptions options;
        options.fileContent = write.jsons.at(i);
        // The event and its text are captured by value, so the comparison does not depend on the
        // lifetime of the write.
        options.equivalentExisting = [event = write.events.at(i),
                                      json = write.jsons.at(i)](const SyncStoredRow& stored) -> std::optional<bool> {
            return ConsentStore::isEquivalentRow(stored, event, json);
        };
        appends.append(LocalDocumentAppend{ConsentStore::kDocType, ConsentStore::fileNameFor(write.events.at(i)),
                                           ConsentStore::kTextPayload, write.events.at(i).id, guarded,
                                           write.events.at(i).patientId, searchTagsFor(write.events.at(i)), options});
    }
    return appends;
}

// Not joined to the entries' commit, `alsoWhenAllStored` goes with the last follow-up that writes,
// once every entry is on file with no refusal at all; its index, or -1.
qsizetype lastWritingFollowUp(const EventsToWrite& write, const QList<LocalDocumentBatchAppendResult>& appended,
                              const QSet<QString>& readWithoutMobile)
{
    // Fewer results than events means an entry was not appended, and then the extra work must not
    // run at all.
    if (write.invalid || appended.size() != write.events.size())
        return -1;
    bool allOnFile = true;
    for (const LocalDocumentBatchAppendResult& one : appended)
        allOnFile = allOnFile && !one.error && LocalDocumentAppendResult{one.outcome}.isOnFile();
    qsizetype last = -1;
    // The highest matching index wins: for messaging, photography, messaging, with all entries on
    // file and no patient marked as without a number, it is 2.
    for (qsizetype i = 0; allOnFile && i < write.events.size(); ++i)
        if (write.events.at(i).purpose == ConsentPurpose::messaging
            && !readWithoutMobile.contains(write.events.at(i).patientId))
            last = i;
    return last;
}

}  // namespace

QList<ConsentWriteResult> ConsentStore::writeAll(const QList<ConsentEvent>& given, const Authority& authority,
                                                 const std::function<void(Database& tx)>& alsoWhenAllStored,
                                                 bool* alsoDone) const
{
    // Cleared first, so that each early return below leaves a definite answer.
    if (alsoDone)
        *alsoDone = false;
    QList<ConsentWriteResult> out;
    // Holds the authority by reference, so it must not be kept beyond this call.
    const std::function<bool()> guarded = [&authority] { return requireAuthority(authority); };
    const EventsToWrite write = eventsToWrite(given);
    const QList<ConsentEvent>& events = write.events;
    LocalDocumentStore* documents = nullptr;
    const RefusedAppend refused(write, documents);
    // `alsoWhenAllStored` joins the entries' commit when nothing is left to do after it;
    // otherwise it goes with the last follow-up that writes (below), or is not run at all.
    QSet<QString> readWithoutMobile;
    const bool inCommit = joinsTheCommit(write, bool(alsoWhenAllStored), _deps.patientMobile, readWithoutMobile);
    bool ranInCommit = false;

    QList<LocalDocumentBatchAppendResult> appended;
    if (!events.isEmpty()) {
        try {
            // Asked before the store is fetched, so a write without authority does not reach it.
            guarded();
            documents = _deps.documents ? _deps.documents() : nullptr;
            if (!documents) {
                out.append(ConsentWriteResult::failed(events.first().id, ConsentWriteFailure::unavailable));
                return out;
            }
            const QList<LocalDocumentAppend> appends = appendsFor(write, guarded);
            appended = inCommit ? documents->appendLocalDocumentsIfAbsent(appends, alsoWhenAllStored, &ranInCommit)
                                : documents->appendLocalDocumentsIfAbsent(appends);
            // Set before the step is noted, so that a hook that throws cannot lose the fact that
            // the extra work was committed.
            if (alsoDone)
                *alsoDone = ranInCommit;
            step("ledger_committed");
        } catch (...) {
            // A failure of the whole call is reported against the first event; the others get no
            // result.
            out.append(refused(0, std::current_exception()));
            return out;
        }
    }
    const qsizetype lastFollowUp =
        alsoWhenAllStored && !ranInCommit ? lastWritingFollowUp(write, appended, readWithoutMobile) : -1;
    // Once one follow-up has failed, the last one runs without the extra work, which is then not
    // done.
    bool followUpsSucceeded = true;
    for (qsizetype i = 0; i < appended.size(); ++i) {
        const LocalDocumentBatchAppendResult& one = appended.at(i);
        if (one.error) {
            out.append(refused(i, one.error));
            return out;
        }
        switch (one.outcome) {
        // Both go on to the follow-up, so a retry repeats a messaging change that failed after its
        // entry had been stored.
        case LocalDocumentAppendOutcome::inserted:
        case LocalDocumentAppendOutcome::alreadyStored:
            break;
        case LocalDocumentAppendOutcome::conflict:
            out.append(ConsentWriteResult::failed(events.at(i).id, ConsentWriteFailure::conflict));
            return out;
        case LocalDocumentAppendOutcome::unavailable:
            out.append(ConsentWriteResult::failed(events.at(i).id, ConsentWriteFailure::unavailable));
            return out;
        }
        bool also = false;  // set once the follow-up's commit took it, even if a check after it fails
        try {
            if (i == lastFollowUp && followUpsSucceeded)
                messagingFollowUp(events.at(i), alsoWhenAllStored, &also);
            else if (!readWithoutMobile.contains(events.at(i).patientId))
                messagingFollowUp(events.at(i));
            out.append(ConsentWriteResult::committed(events.at(i).id));
        } catch (...) {
            followUpsSucceeded = false;
            // The entry itself is on file and only its follow-up failed, so the loop goes on with
            // the next event.
            out.append(ConsentWriteResult::durablePartial(events.at(i).id));
        }
        if (also && alsoDone)
            *alsoDone = true;
    }
    // With four events and two clean results, the third is reported as unavailable and the fourth
    // gets no result.
    if (appended.size() < events.size()) {
        // A later entry failed its checks before the commit: it was not written.
        out.append(ConsentWriteResult::failed(events.at(appended.size()).id, ConsentWriteFailure::unavailable));
        return out;
    }
    if (write.invalid)
        out.append(*write.invalid);
    return out;
}

void ConsentStore::messagingFollowUp(const ConsentEvent& event, const std::function<void(Database& tx)>& alsoInCommit,
                                     bool* alsoDone) const
{
    if (event.purpose != ConsentPurpose::messaging)
        return;
    if (!_deps.patientMobile)
        throw StateError(QStringLiteral("consent_messaging_follow_up_unavailable"));
    const std::optional<QString> mobile = _deps.patientMobile(event.patientId);
    // Without a number there is nothing to change. The extra work is not run either, and alsoDone
    // keeps its value.
    if (!mobile || mobile->isEmpty())
        return;
    // A grant lifts the opt-out and a withdrawal sets it. If the call needed is not filled in, the
    // exception makes writeAll report the entry as partial.
    const auto& change = event.granted ? _deps.allowAgain : _deps.optOut;
    if (!change)
        throw StateError(QStringLiteral("consent_messaging_follow_up_unavailable"));
    change(*mobile, alsoInCommit, alsoDone);
}

ConsentWriteResult ConsentStore::recordTyped(std::optional<QString> eventId, bool granted, const Authority& authority,
                                             const QString& patientId, ConsentPurpose purpose,
                                             std::optional<Instant> at) const
{
    // Chosen outside the try block, so that a failure while preparing can still name the event.
    const QString id = eventId ? *eventId : SecureRandom::uuidV4();
    ConsentEvent event;
    try {
        const QString version = notice().version;
        event = prepare(purpose, granted, ConsentMethod::verbal, version, QString(), patientId, at, id);
    } catch (...) {
        return ConsentWriteResult::failed(id, ConsentWriteFailure::unavailable);
    }
    return write(event, authority);
}

QStringList ConsentStore::completeSignedForms(const QList<ConsentPendingSignedForms::Form>& forms,
                                              const Authority& authority,
                                              const ConsentPendingSignedForms& pending,
                                              QList<ConsentPendingSignedForms::Form>* unfiled) const
{
    QStringList completed;
    LocalDocumentStore* documents = _deps.documents ? _deps.documents() : nullptr;
    if (!documents)
        return completed;
    for (const ConsentPendingSignedForms::Form& form : forms) {
        try {
            const std::optional<SyncStoredRow> filed = documents->getDocumentById(form.formId);
            // Only a form with no row at all counts as unfiled. One that was deleted or has
            // another type is skipped below without being reported, so the recovery does not
            // discard its file.
            if (!filed && unfiled)
                unfiled->append(form);
            if (!filed || textOf(*filed, QStringLiteral("doc_type")) != QLatin1StringView("consent_form")
                || !textOf(*filed, QStringLiteral("deleted_at")).isEmpty())
                continue;
            bool all = true;
            for (const ConsentEvent& event : form.events)
                if (!write(event, authority).isDurablyStored()) {
                    all = false;
                    break;
                }
            if (!all)
                continue;
            // Cleared after the last entry is stored, and the day is added only once the clearing
            // has succeeded.
            pending.clear(form.formId);
            completed.append(form.date);
        } catch (...) {
            // The record stays for the next opening.
        }
    }
    return completed;
}
