/*
 * Turns a JSON value into a typed screening batch, or into the code of the first rule it breaks.
 * decode checks the batch's own fields, then passes each array element to decodeEntry and hands on
 * that entry's code unchanged, so one bad entry refuses the whole batch. Results are built in
 * locals and moved out at the end, so a caller gets no partial batch.
 */
#include "services/dental/specialty/screening_batch_codec.h"

#include "utils/clinic_date_utils.h"

#include <QSet>

namespace {

const QString kDisplayName = QStringLiteral("display_name");

ScreeningBatchPayloadResult batchRejected(const char* code)
{
    return ScreeningBatchPayloadResult::rejected(QString::fromLatin1(code));
}

SpecialtyPayloadResult<ScreeningBatchEntry> entryRejected(const char* code)
{
    return SpecialtyPayloadResult<ScreeningBatchEntry>::rejected(QString::fromLatin1(code));
}

// An empty object passes, as this looks for surplus keys only; a missing field is caught later by
// that field's own check.
bool onlyKeys(const JsonObject& object, std::initializer_list<const char*> keys)
{
    for (const auto& member : object) {
        bool known = false;
        for (const char* key : keys)
            known = known || member.first == QLatin1StringView(key);
        if (!known)
            return false;
    }
    return true;
}

} // namespace

ScreeningBatchPayloadResult ScreeningBatchCodec::decode(const JsonValue& value)
{
    const JsonObject* p = value.objectPtr();
    if (!p)
        return batchRejected("screening_batch_shape_invalid");
    // Tested before the key check, so a batch with both a name and an unknown key gets the name's
    // code.
    if (p->contains(kDisplayName))
        return batchRejected("screening_batch_display_name_forbidden");
    if (!onlyKeys(*p, {"site", "screened_on", "entries", "display_name"}))
        return batchRejected("screening_batch_field_unknown");
    ScreeningBatchPayload batch;
    const JsonValue& site = p->value(QStringLiteral("site"));
    if (!SpecialtyValue::isText(site))
        return batchRejected("screening_batch_site_invalid");
    batch.site = site.toString();
    const JsonValue& screenedOn = p->value(QStringLiteral("screened_on"));
    if (!ClinicDateUtils::isStorageDate(screenedOn))
        return batchRejected("screening_batch_screened_on_invalid");
    batch.screenedOn = screenedOn.toString();
    const JsonArray* entries = p->value(QStringLiteral("entries")).arrayPtr();
    // The size is bounded before an entry is decoded: 128 elements go on, 0 or 129 stop here.
    if (!entries || entries->isEmpty() || entries->size() > MaxEntries)
        return batchRejected("screening_batch_entry_count_invalid");
    QSet<QString> seen;
    for (const JsonValue& element : *entries) {
        SpecialtyPayloadResult<ScreeningBatchEntry> entry = decodeEntry(element);
        if (!entry.accepted())
            return ScreeningBatchPayloadResult::rejected(*entry.code);
        // Exact comparison is enough: isUuid admits lower-case digits only, so one id cannot
        // arrive in two spellings.
        if (seen.contains(entry.payload->entryId))
            return batchRejected("screening_batch_entry_id_duplicate");
        // The id goes into the set before the move below, after which the payload must not be
        // read.
        seen.insert(entry.payload->entryId);
        batch.entries << std::move(*entry.payload);
    }
    return ScreeningBatchPayloadResult::acceptedWith(std::move(batch));
}

SpecialtyPayloadResult<ScreeningBatchEntry> ScreeningBatchCodec::decodeEntry(const JsonValue& element)
{
    const JsonObject* e = element.objectPtr();
    if (!e)
        return entryRejected("screening_batch_entry_shape_invalid");
    // "display_name" counts as known here so that it reaches its own check below. That check
    // follows id and state, so a named entry with a bad id reports the id.
    if (!onlyKeys(*e, {"entry_id", "state", "display_name", "age_years", "decayed_teeth_seen"}))
        return entryRejected("screening_batch_entry_field_unknown");
    ScreeningBatchEntry entry;
    const JsonValue* id = e->find(QStringLiteral("entry_id"));
    if (!SpecialtyValue::isUuid(id))
        return entryRejected("screening_batch_entry_id_invalid");
    entry.entryId = id->toString();
    const std::optional<ScreeningEntryState> state =
        specialtyTryParse<ScreeningEntryState>(e->value(QStringLiteral("state")));
    if (!state)
        return entryRejected("screening_batch_entry_state_invalid");
    entry.state = *state;
    if (e->contains(kDisplayName))
        return entryRejected("screening_batch_display_name_forbidden");
    // Both ends are allowed, so 18 passes and 19 is refused; the range also makes the narrowing to
    // int lossless.
    const std::optional<std::int64_t> age = SpecialtyValue::integerIn(e->value(QStringLiteral("age_years")), 0, 18);
    if (!age)
        return entryRejected("screening_batch_age_years_invalid");
    entry.ageYears = int(*age);
    const JsonValue& decayed = e->value(QStringLiteral("decayed_teeth_seen"));
    if (!decayed.isBool())
        return entryRejected("screening_batch_decayed_teeth_seen_invalid");
    entry.decayedTeethSeen = decayed.toBool();
    return SpecialtyPayloadResult<ScreeningBatchEntry>::acceptedWith(std::move(entry));
}
