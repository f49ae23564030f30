/*
 * Reads a patient's row and the records around it in background tasks and keeps the results as
 * state for the page to draw. loadPatient settles the spellings of the chart number first, because
 * loadCollection queries under that list, and then starts loadRelatedRecords. Results are written
 * in the completion callbacks, which check that the loader still exists and the hub is usable, and
 * the changed hook then names the stale parts. Worker code uses copies of the functions and values
 * it needs, not the loader's members.
 */
#include "screens/patient_hub/patient_hub_loader.h"

#include "runtime/clock.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/ui_task.h"
#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/patients/patient_screens_environment.h"
#include "services/patients/patient_records.h"
#include "utils/clinic_date_time.h"
#include "utils/value_text.h"

#include <QFileInfo>
#include <QPointer>
#include <algorithm>

// The environment is held by reference, so it must outlive the loader.
PatientHubLoader::PatientHubLoader(const PatientScreensEnvironment& env, QString patientNumber, Hooks hooks, QObject* parent)
    : QObject(parent), _env(env), _openedWith(std::move(patientNumber)), _hooks(std::move(hooks))
{
    // The parameter has already been moved from, so the list is seeded from the member. With this
    // seed, collections can be read under the opening number before any patient read has answered.
    _spellings = QStringList{_openedWith};
}

void PatientHubLoader::changed(unsigned parts)
{
    if (_hooks.changed)
        _hooks.changed(parts);
}

void PatientHubLoader::forget()
{
    // Raising the number makes a patient read still under way fail its generation check when it
    // answers.
    ++_loadGeneration;
    _row.reset();
    _avatarBytes.clear();
    _pendingPrescriptions.clear();
    _allergy = ClinicalAllergyRecord();
    _allergyAvailability = ClinicalAllergyAvailability::unavailable;
    _documents.clear();
    _appointments.clear();
    _bills.clear();
    _admin = false;
    _loading = false;
    // Set directly and not through setRelatedFailed, so forgetting does not call the changed hook.
    _relatedFailed = true;
}

void PatientHubLoader::loadPatient()
{
    if (!usable())
        return;
    // The number is copied into the completion callback. If two reads overlap as 3 and 4, the
    // answer carrying 3 no longer matches the counter and is dropped.
    const quint64 generation = ++_loadGeneration;
    // The old row stays in place during a reload, but its allergy goes back to loading at once, so
    // it does not pass for a fresh answer.
    _allergy = ClinicalAllergyRecord();
    _allergyAvailability = ClinicalAllergyAvailability::loading;
    auto records = _env.records;
    auto aliases = _env.hub.aliases;
    const QString number = this->number();
    struct Read {
        std::optional<JsonObject> row;
        QStringList spellings;
    };
    QPointer<PatientHubLoader> self(this);
    UiTask::run(
        this,
        [records, aliases, number]() {
            // A null store is raised as an error so that it ends up in _readFailure. A patient who
            // is simply not found is a successful read with an empty row, and the two must stay
            // distinguishable.
            PatientRecords* store = records ? records() : nullptr;
            if (!store)
                throw StateError(QStringLiteral("Database is not initialized."));
            Read read;
            read.row = store->reader().getPatientByAlias(number);
            // Every spelling the patient's rows may be filed under: the one opened with, the
            // stored number and their aliases.
            QStringList spellings{number};
            // Aliases are looked up for the number in use and for the stored one. Opened as 12
            // with P12 stored and no alias function, the list becomes 12, P12. The number in use
            // stays first, which decides the reading order in loadCollection.
            QStringList sources{number};
            if (read.row)
                sources << PatientHubRules::text(read.row->value(QStringLiteral("patient_number")));
            for (const QString& source : sources)
                for (const QString& spelling : aliases ? aliases(source) : QStringList{source})
                    if (!spelling.isEmpty() && !spellings.contains(spelling))
                        spellings << spelling;
            read.spellings = spellings;
            return read;
        },
        [self, generation](UiTask::Outcome<Read> outcome) {
            // A dropped answer also starts no related loads; the newer patient read does that when
            // it answers.
            if (!self || !self->usable() || generation != self->_loadGeneration)
                return;
            // A reload that finds the row as it was leaves the page as it is.
            bool changed = self->_loading || self->_readFailure.has_value();
            if (outcome.ok()) {
                changed = changed || self->_row != outcome.value->row;
                self->_row = outcome.value->row;
                // Must be stored before loadRelatedRecords runs below, since every collection read
                // copies this list when it starts.
                self->_spellings = outcome.value->spellings;
                self->_allergy = ClinicalAllergyRecord::fromPatientRow(self->_row);
                self->_allergyAvailability = self->_row && self->_allergy.available() ? ClinicalAllergyAvailability::ready
                                                                                      : ClinicalAllergyAvailability::unavailable;
                self->_readFailure.reset();
            } else {
                // The previous row and spellings survive a failed read. The allergy does not: it
                // becomes unavailable, so an old value is not presented as current.
                changed = true;
                self->_readFailure = HalvyraError::typeNameOf(outcome.failure);
                self->_allergy = ClinicalAllergyRecord();
                self->_allergyAvailability = ClinicalAllergyAvailability::unavailable;
            }
            // Cleared before the hook runs, so a page rebuilt from inside the hook no longer sees
            // the loading state.
            self->_loading = false;
            if (changed)
                self->changed(partPage);
            // Reached after a failed row read too; the collections are then read under the
            // spellings known so far.
            self->loadRelatedRecords();
        });
}

// The steps are defined in reverse, since each lambda captures the one that follows it. When the
// hub is unusable at the start, done is not called, unlike in loadCollection, which reports false.
void PatientHubLoader::loadRelatedRecords(std::function<void()> done)
{
    if (!usable())
        return;
    ++_relatedLoads;
    if (_hooks.relatedStarting)
        _hooks.relatedStarting();
    QPointer<PatientHubLoader> self(this);
    // Ends the chain early: later steps are not started, but done still runs so a waiting caller
    // is released.
    auto fail = [self, done] {
        if (self && self->usable())
            self->setRelatedFailed(true);
        if (done)
            done();
    };
    // In turn: each step starts when the one before it answered.
    auto admin = [self, fail, done] {
        // The bills step tests self before calling this one, so it is read here without another
        // test.
        auto isAdmin = self->_env.hub.isAdmin;
        UiTask::run(
            self.data(), [isAdmin] { return isAdmin ? isAdmin() : false; },
            [self, fail, done](UiTask::Outcome<bool> outcome) {
                if (!self)
                    return;
                if (!outcome.ok())
                    return fail();
                if (self->usable()) {
                    self->_admin = *outcome.value;
                    // The failure flag is cleared at the last step, so a failure shown from an
                    // earlier run stays until the whole chain has succeeded.
                    self->setRelatedFailed(false);
                }
                if (done)
                    done();
            });
    };
    // Runs when the appointments have answered, so the outer ok is theirs; the inner ok belongs to
    // the bills.
    auto bills = [self, fail, admin](bool ok) {
        if (!self)
            return;
        if (!ok || !self->usable())
            return fail();
        self->loadBills([self, fail, admin](bool ok) {
            if (!self)
                return;
            if (!ok || !self->usable())
                return fail();
            admin();
        });
    };
    loadLocalDocs([self, fail, bills](bool ok) {
        if (!self)
            return;
        if (!ok)
            return fail();
        // The photo step reports no success flag, so a photo that cannot be read does not stop the
        // appointments from loading.
        self->loadAvatar([self, bills] {
            if (self)
                self->loadAppointments(bills);
        });
    });
}

// Gathers, orders and compares in one place for documents, appointments and bills. The member
// pointer says which list to replace, and the part serves both as the ticket key and as the value
// reported to the hook.
void PatientHubLoader::loadCollection(std::function<QList<JsonObject>(const QString&)> read,
                                      std::function<void(QList<JsonObject>&, bool)> order,
                                      QList<JsonObject> PatientHubLoader::*into, unsigned part, std::function<void(bool)> done)
{
    if (!usable()) {
        if (done)
            done(false);
        return;
    }
    const QStringList spellings = _spellings;
    // Reads of one collection may answer out of order: only the newest one started is kept.
    const quint64 ticket = ++_collectionReads[part];
    QPointer<PatientHubLoader> self(this);
    UiTask::run(
        this,
        [read, order, spellings]() {
            QList<JsonObject> out;
            QSet<QString> seen;
            // A collection without a reader counts as a successful empty read, so it does not
            // break the related chain.
            if (!read)
                return out;
            for (const QString& spelling : spellings)
                for (const JsonObject& row : read(spelling)) {
                    const QString id = ValueText::of(row.value(QStringLiteral("id")));
                    // A row filed under two spellings is kept once, from the first spelling that
                    // returned it. Rows without an id cannot be compared, so they are all kept.
                    if (!id.isEmpty() && seen.contains(id))
                        continue;
                    seen.insert(id);
                    out.append(row);
                }
            if (order)
                order(out, spellings.size() > 1);
            return out;
        },
        [self, into, part, ticket, done](UiTask::Outcome<QList<JsonObject>> outcome) {
            if (!self)
                return;
            // With tickets 1 and 2 started, the answer to 1 is not stored even if it arrives last.
            // Its done still runs with its own success, so a chain waiting on it goes on.
            const bool newest = ticket == self->_collectionReads.value(part);
            if (newest && outcome.ok() && self->usable() && self->*into != *outcome.value) {
                self->*into = *outcome.value;
                self->changed(part);
            }
            if (done)
                done(outcome.ok());
        });
}

namespace {

// Newest first by the text of `key` (ISO dates sort as text); rows read under one spelling
// already come in that order.
std::function<void(QList<JsonObject>&, bool)> newestFirstBy(const QString& key)
{
    // The key is captured by value because the returned function outlives the parameter. Rows with
    // equal keys keep their reading order, as the sort is stable.
    return [key](QList<JsonObject>& rows, bool manySpellings) {
        if (manySpellings)
            std::stable_sort(rows.begin(), rows.end(), [&key](const JsonObject& a, const JsonObject& b) {
                return ValueText::of(a.value(key)) > ValueText::of(b.value(key));
            });
    };
}

}  // namespace

void PatientHubLoader::loadLocalDocs(std::function<void(bool)> done)
{
    loadCollection(_env.hub.documents, newestFirstBy(QStringLiteral("created_at")), &PatientHubLoader::_documents,
                   partDocuments, std::move(done));
}

void PatientHubLoader::loadAppointments(std::function<void(bool)> done)
{
    // The day is fixed before the task starts, so one ordering cannot straddle midnight and the
    // worker does not touch the clock.
    const QDate today = _env.clock ? ClinicDateTime::now(*_env.clock).toLocal().date() : QDate::currentDate();
    // Visits are ordered even with a single spelling, because the split into upcoming and past
    // depends on today.
    loadCollection(
        _env.hub.appointments,
        [today](QList<JsonObject>& rows, bool) { rows = PatientHubRules::inVisitOrder(rows, today); },
        &PatientHubLoader::_appointments, partAppointments, std::move(done));
}

void PatientHubLoader::loadBills(std::function<void(bool)> done)
{
    loadCollection(_env.hub.bills, newestFirstBy(QStringLiteral("date")), &PatientHubLoader::_bills, partBills,
                   std::move(done));
}

void PatientHubLoader::loadAvatar(std::function<void()> done)
{
    // Every early exit still calls done, since the related chain waits on it to reach the
    // appointments.
    if (!usable() || !_env.hub.resolveMedia || !_env.hub.readMedia) {
        if (done)
            done();
        return;
    }
    const QString stored = _row ? ValueText::of(_row->value(QStringLiteral("profile_photo_path"))) : QString();
    // A photo kept at a web address is not fetched, and no other place is tried.
    if (stored.trimmed().toLower().startsWith(QLatin1String("http"))) {
        if (done)
            done();
        return;
    }
    auto resolve = _env.hub.resolveMedia;
    auto read = _env.hub.readMedia;
    auto defaultPath = _env.hub.defaultPhotoPath;
    const QString number = this->number();
    QPointer<PatientHubLoader> self(this);
    UiTask::run(
        this,
        [resolve, read, defaultPath, number, stored]() -> std::optional<QByteArray> {
            // The opened bytes of the file a relative path names, when that file exists.
            auto readAt = [&](const QString& relative) -> std::optional<QByteArray> {
                const QString file = resolve(relative);
                if (file.isEmpty() || !QFileInfo(file).isFile())
                    return std::nullopt;
                auto bytes = read(file, relative);
                // An empty file counts as no photo, so the default place is tried next.
                if (!bytes || bytes->isEmpty())
                    return std::nullopt;
                return bytes;
            };
            const QString path = stored.trimmed();
            if (!path.isEmpty())
                if (auto bytes = readAt(path))
                    return bytes;
            // No recorded photo on this device: the place a photo taken today for this number is
            // filed under, so a registration photo whose path is not yet recorded still shows.
            if (!defaultPath)
                return std::nullopt;
            const QString fallback = defaultPath(number);
            if (fallback.isEmpty())
                return std::nullopt;
            return readAt(fallback);
        },
        [self, done](UiTask::Outcome<std::optional<QByteArray>> outcome) {
            if (!self)
                return;
            // Success, a value and non-empty bytes are separate tests. A read that finds no photo
            // leaves the bytes already held; forget() is what clears them.
            if (outcome.ok() && *outcome.value && !(*outcome.value)->isEmpty() && self->usable()
                && self->_avatarBytes != **outcome.value) {
                self->_avatarBytes = **outcome.value;
                self->changed(partAvatar);
            }
            if (done)
                done();
        });
}

void PatientHubLoader::retryRelatedRecords()
{
    if (!usable())
        return;
    // Cleared first so the failure display goes away while the chain runs; a step that fails sets
    // it again.
    setRelatedFailed(false);
    loadRelatedRecords();
}

void PatientHubLoader::reloadFromStart()
{
    if (!usable())
        return;
    // Besides showing the loading view, this makes loadPatient report a change even when the row
    // comes back the same. Without that the page would stay on the loading view.
    _loading = true;
    _readFailure.reset();
    changed(partPage);
    loadPatient();
}

void PatientHubLoader::setRelatedFailed(bool failed)
{
    // Repeating the same state reports nothing, which spares the page a rebuild of all three
    // collections.
    if (_relatedFailed == failed)
        return;
    _relatedFailed = failed;
    changed(partCollections);  // an empty collection shows the read failure
}
