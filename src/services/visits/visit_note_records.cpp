/*
 * Reads and writes the clinical note kept in the columns of a visit's appointments row. The three
 * writes share one path: check the input, open a batch, read the live row inside it, change their
 * own columns through VisitRowSql::appendUpsert, and announce the visit once the batch has
 * returned. Signing stores a hash of the row's content, saving refuses a row that is signed, and
 * verification computes the hash again to compare. The reads take the database directly, outside a
 * batch, and answer with an empty result or false when there is none.
 */
#include "services/visits/visit_note_records.h"

#include "runtime/argument_error.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/clinic_users/clinic_actor.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/sync/sync_event_store.h"
#include "services/visits/encounter_note.h"
#include "services/visits/signed_note_locked.h"
#include "services/visits/visit_row_sql.h"
#include "storage/database.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

namespace {

const QString kUnavailable = QStringLiteral("The clinical database is not available. Try again.");
const QString kGone = QStringLiteral("This visit is no longer available.");

// The UPDATE statements below match by id and only while deleted_at is null, so any count but one
// means the visit was not there to change. Without this check such a write would pass unnoticed.
void requireOneRow(const SqlResult& result)
{
    if (result.changes != 1)
        throw StateError(kGone);
}

}  // namespace

VisitNoteRecords::VisitNoteRecords(LocalRecordContext context) : _ctx(std::move(context)) {}

void VisitNoteRecords::saveEncounterNote(const QString& appointmentId, const QString& subjective,
                                         const QString& objective, const QString& assessment, const QString& plan,
                                         const QString& authorDevice)
{
    const QString id = VisitRowSql::requireId(appointmentId);
    if (!_ctx.database || !_ctx.database())
        throw StateError(kUnavailable);
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        const auto row = VisitRowSql::readRow(batch.transaction(), id, true);
        if (!row)
            throw StateError(kGone);
        // The UPDATE below tests only the id and deleted_at, so this check is what keeps signed
        // text frozen. It uses the row read inside the batch, not before it, so that the answer
        // belongs to the row about to be changed.
        if (EncounterNote::isSigned(VisitRowSql::toJson(*row)))
            throw SignedNoteLocked();
        VisitRowSql::appendUpsert(batch, id, [&](Database& t, const QString& time) {
            requireOneRow(t.execute(QStringLiteral("UPDATE appointments SET note_subjective = ?, note_objective = ?, "
                                                   "note_assessment = ?, note_plan = ?, note_author_device = ?, "
                                                   "updated_at = ? WHERE id = ? AND deleted_at IS NULL"),
                                    {subjective, objective, assessment, plan, authorDevice, time, id}));
        });
    });
    VisitRowSql::emit(_ctx, QStringLiteral("appointment_updated"), JsonObject{{"id", id}});
}

bool VisitNoteRecords::signEncounterNote(const QString& appointmentId, const QString& signedBy)
{
    const QString id = VisitRowSql::requireId(appointmentId);
    const QString signer = TextUtils::trim(signedBy);
    if (signer.isEmpty())
        throw ArgumentError(QStringLiteral("signedBy"), QStringLiteral("A signature needs a signer"));
    if (!_ctx.database || !_ctx.database())
        throw StateError(kUnavailable);
    // On a device that asks who is using it, only a signed-in doctor signs a clinical note.
    ClinicUserStore& users = ClinicUserStore::shared();
    // Asked before the batch opens, so a refusal touches no row. An empty result lets the
    // signature go on but leaves it out of the access log below.
    const std::optional<ClinicActor> signingDoctor = ClinicActor::requireSigningDoctor(users);
    bool written = false;
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        const auto row = VisitRowSql::readRow(batch.transaction(), id, true);
        if (!row)
            throw StateError(kGone);
        const JsonObject stored = VisitRowSql::toJson(*row);
        // A note already signed leaves the batch with nothing appended and `written` still false,
        // so the first signer, time and hash stay and neither the log entry nor the event follows.
        if (EncounterNote::isSigned(stored))
            return;
        // The signing time comes from the context's clock, while updated_at takes the batch's
        // version time, so the two can differ.
        const QString signedAt = VisitRowSql::nowUtc(_ctx);
        // Hashed from the row as stored, not from text given by the caller, because
        // verifySignedNote later hashes the stored row too.
        const QString hash = EncounterNote::contentHash(stored);
        VisitRowSql::appendUpsert(batch, id, [&](Database& t, const QString& time) {
            requireOneRow(t.execute(QStringLiteral("UPDATE appointments SET note_signed_at = ?, note_signed_by = ?, "
                                                   "note_content_hash = ?, updated_at = ? WHERE id = ? AND "
                                                   "deleted_at IS NULL"),
                                    {signedAt, signer, hash, time, id}));
        });
        written = true;
    });
    if (written) {
        if (signingDoctor)
            users.record(QStringLiteral("sign_note"), QStringLiteral("visit"), id);
        VisitRowSql::emit(_ctx, QStringLiteral("appointment_updated"), JsonObject{{"id", id}});
    }
    return written;
}

void VisitNoteRecords::addEncounterAddendum(const QString& appointmentId, const QString& author, const QString& device,
                                            const QString& text)
{
    // The id is checked first, so a blank id throws even when the text is blank too.
    const QString id = VisitRowSql::requireId(appointmentId);
    const QString body = TextUtils::trim(text);
    if (body.isEmpty() || !_ctx.database || !_ctx.database())
        return;
    // The entry names the signed-in clinic user who added it, whatever name the caller gave.
    const std::optional<ClinicActor> actor = ClinicActor::current(ClinicUserStore::shared());
    bool written = false;
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        const auto row = VisitRowSql::readRow(batch.transaction(), id, true);
        if (!row)
            throw StateError(kGone);
        JsonObject entry{{"at", VisitRowSql::nowUtc(_ctx)},
                         {"author", actor ? actor->name : TextUtils::trim(author)},
                         {"device", TextUtils::trim(device)},
                         {"text", body}};
        ClinicActor::addTo(entry, QStringLiteral("entered_by"), actor);
        // The column is written back whole, so the new entry is merged with the addenda read in
        // this same batch; writing the entry alone would lose the earlier ones. Whether the note
        // is signed is not asked here, since the signed boxes are left as they are.
        const QString merged =
            EncounterNote::mergeAddenda(VisitRowSql::toJson(*row).value(QStringLiteral("note_addenda")), JsonArray{entry});
        VisitRowSql::appendUpsert(batch, id, [&](Database& t, const QString& time) {
            requireOneRow(t.execute(QStringLiteral("UPDATE appointments SET note_addenda = ?, updated_at = ? WHERE id = ? "
                                                   "AND deleted_at IS NULL"),
                                    {merged, time, id}));
        });
        written = true;
    });
    if (written)
        VisitRowSql::emit(_ctx, QStringLiteral("appointment_updated"), JsonObject{{"id", id}});
}

std::optional<JsonObject> VisitNoteRecords::lastSignedNoteFor(const QString& patientId,
                                                              const QString& excludedAppointmentId)
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return std::nullopt;
    // Signing times are compared as instants: texts with and without microseconds do not sort
    // as their times do.
    std::optional<JsonObject> best;
    std::optional<ClinicDateTime> bestAt;
    // A null note_signed_at fails the TRIM comparison as well, so unsigned visits drop out here.
    // The order is by text only: "10:00:00.500000Z" sorts below "10:00:00Z" because '.' comes
    // before 'Z', so newest first would put the earlier time on top. The loop therefore looks at
    // each row.
    for (const auto& r : db->query(QStringLiteral("SELECT * FROM appointments WHERE patient_id = ? AND id <> ? AND "
                                                  "deleted_at IS NULL AND TRIM(note_signed_at) <> '' "
                                                  "ORDER BY note_signed_at DESC"),
                                   {TextUtils::trim(patientId), TextUtils::trim(excludedAppointmentId)})) {
        JsonObject row = VisitRowSql::toJson(r);
        const auto at = ClinicDateUtils::parseIso8601(TextUtils::trim(ValueText::of(row.value(QStringLiteral("note_signed_at")))));
        // The first row is taken even if its time cannot be read, so a signed note is still found;
        // the first readable time then replaces it. After that only a strictly later instant wins,
        // so of two equal times the one met first stays.
        if (!best || (at && (!bestAt || at->isAfter(*bestAt)))) {
            best = std::move(row);
            bestAt = at;
        }
    }
    return best;
}

std::optional<JsonObject> VisitNoteRecords::lastPrescriptionFor(const QString& patientId)
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return std::nullopt;
    try {
        // Only the newest document with content is fetched. If its text is not a JSON object the
        // answer is empty; older prescriptions are not tried.
        const auto rows = db->query(QStringLiteral("SELECT file_content, created_at FROM local_documents WHERE "
                                                   "patient_id = ? AND deleted_at IS NULL AND doc_type = ? AND "
                                                   "TRIM(COALESCE(file_content, '')) <> '' "
                                                   "ORDER BY created_at DESC LIMIT 1"),
                                    {TextUtils::trim(patientId), QStringLiteral("digital_prescription_v2")});
        if (rows.isEmpty())
            return std::nullopt;
        const auto read = JsonReader::read(rows.first().at(0).toText().toUtf8());
        if (!read.ok() || !read.value.isObject())
            return std::nullopt;
        JsonObject out = read.value.toObject();
        // Set after parsing, so the document's creation time replaces any written_at the content
        // carries itself. A null time becomes an empty text.
        out.insert(QStringLiteral("written_at"), rows.first().at(1).isNull() ? QString() : rows.first().at(1).toText());
        return out;
    } catch (const std::exception&) {
        // A failed query or read looks the same to the caller as a patient with no prescription.
        return std::nullopt;
    }
}

bool VisitNoteRecords::verifySignedNote(const QString& appointmentId)
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return false;
    // readJson does not filter on deleted_at, so a deleted visit's signature can still be
    // verified, and an unknown id gives an empty object. The id is trimmed but not required, so a
    // blank one is looked up instead of throwing.
    const JsonObject row = VisitRowSql::readJson(*db, TextUtils::trim(appointmentId));
    return EncounterNote::isSigned(row)
           && ValueText::of(row.value(QStringLiteral("note_content_hash"))) == EncounterNote::contentHash(row);
}
