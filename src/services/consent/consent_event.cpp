/*
 * Reads consent events from JSON and writes them back. An event needs a valid time and a non-empty
 * purpose; other fields fall back to what their converters give. The related ids carry a separate
 * validity flag, so a bad list does not refuse the event but is remembered as invalid and written
 * as null. One routine checks and sorts those ids for reading, for the getters and for writing.
 */
#include "services/consent/consent_event.h"

#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

#include <algorithm>

// One bad id refuses the whole list. The size limit applies before repeats are removed, so
// repeated ids count towards it.
std::optional<QStringList> ConsentEvent::normaliseRelatedIds(const QStringList& ids)
{
    if (ids.size() > kMaximumRelatedIds)
        return std::nullopt;
    QStringList out;
    for (const QString& id : ids) {
        if (TextUtils::trim(id).isEmpty() || TextUtils::trim(id) != id)
            return std::nullopt;
        if (TextUtils::utf8Length(id) > kMaximumRelatedIdBytes)
            return std::nullopt;
        // Control characters, tab and line break included, are refused anywhere in an id.
        for (const QChar c : id)
            if (c.unicode() < 32 || c.unicode() == 127)
                return std::nullopt;
        out.append(id);
    }
    // Removing repeats works on neighbours only, so the sort has to come first. It also gives
    // equal sets of ids one order: b, a, b becomes a, b.
    std::sort(out.begin(), out.end(), [](const QString& a, const QString& b) { return TextUtils::lessUtf16(a, b); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// An invalid list and an empty one both come back empty; relatedResourceIdsAreValid tells them
// apart.
QStringList ConsentEvent::relatedResourceIds() const
{
    if (!_relatedValid)
        return {};
    return normaliseRelatedIds(_relatedIds).value_or(QStringList());
}

bool ConsentEvent::relatedResourceIdsAreValid() const
{
    return _relatedValid && normaliseRelatedIds(_relatedIds).has_value();
}

// Stores the ids unchecked. The getters normalise them on each call, so a list passed as valid can
// still be reported as invalid.
void ConsentEvent::setRelatedResourceIds(const QStringList& ids, bool valid)
{
    _relatedIds = ids;
    _relatedValid = valid;
}

namespace {

// The time as this program writes it ("2026-08-05T10:00:00.123Z"), read without the general
// ISO-8601 parser; any other form goes to that parser.
std::optional<ClinicDateTime> canonicalAt(QStringView text)
{
    // The length is tested first, which keeps the fixed positions after it within the text.
    if (text.size() != 24 || text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':'
        || text[16] != u':' || text[19] != u'.' || text[23] != u'Z')
        return std::nullopt;
    // Gives -1 for anything but ASCII digits, which no real field can equal, so "08" gives 8 and
    // "0x" gives -1.
    auto digits = [text](qsizetype from, qsizetype count) {
        int n = 0;
        for (qsizetype i = from; i < from + count; ++i) {
            const char16_t c = text[i].unicode();
            if (c < u'0' || c > u'9')
                return -1;
            n = n * 10 + (c - u'0');
        }
        return n;
    };
    const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
              minute = digits(14, 2), second = digits(17, 2), ms = digits(20, 3);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || ms < 0)
        return std::nullopt;
    // Only the form has been checked up to here; the caller tests the validity of the time.
    return ClinicDateTime::utcFields(year, month, day, hour, minute, second, ms, 0);
}

}  // namespace

std::optional<ConsentEvent> ConsentEvent::tryFromJson(const JsonValue& value)
{
    const JsonObject* object = value.objectPtr();
    if (!object)
        return std::nullopt;
    auto text = [object](const char* key) { return ValueText::of(object->value(QString::fromLatin1(key))); };

    const QString atText = text("at");
    std::optional<ClinicDateTime> at = canonicalAt(atText);
    if (!at)
        at = ClinicDateUtils::parseIso8601(atText);
    if (!at || !at->isValid())
        return std::nullopt;
    ConsentEvent event;
    event.at = at->instant();

    event.purposeText = TextUtils::trim(text("purpose"));
    if (event.purposeText.isEmpty())
        return std::nullopt;
    // The text is kept beside the parsed purpose, so a purpose this program does not know is still
    // written back.
    event.purpose = ConsentPurposes::tryParse(event.purposeText);

    if (const JsonValue* related = object->find(QStringLiteral("related_resource_ids"))) {
        // A key that is present counts as invalid until its whole list passes, so null or a value
        // of another type stays invalid. An absent key leaves the event's initial state.
        event._relatedValid = false;
        if (const JsonArray* array = related->arrayPtr(); array && array->size() <= kMaximumRelatedIds) {
            QStringList ids;
            bool strings = true;
            for (const JsonValue& element : *array) {
                if (!element.isString()) {
                    strings = false;
                    break;
                }
                ids.append(*element.stringPtr());
            }
            if (strings)
                if (std::optional<QStringList> normal = normaliseRelatedIds(ids)) {
                    event._relatedIds = *normal;
                    event._relatedValid = true;
                }
        }
    }

    event.id = text("id");
    event.patientId = text("patient_id");
    event.capturedBy = text("captured_by");
    event.noticeVersion = text("notice_version");
    event.detail = text("detail");
    const JsonValue& granted = object->value(QStringLiteral("granted"));
    // Only a JSON true grants consent; a text "true", a number or a missing value reads as not
    // granted.
    event.granted = granted.isBool() && granted.toBool();
    event.method = ConsentMethods::fromWire(text("method"));
    return event;
}

JsonObject ConsentEvent::toJson() const
{
    JsonObject out;
    out.insert(QStringLiteral("id"), id);
    out.insert(QStringLiteral("patient_id"), patientId);
    out.insert(QStringLiteral("purpose"), purpose ? ConsentPurposes::wireName(*purpose) : purposeText);
    out.insert(QStringLiteral("granted"), granted);
    out.insert(QStringLiteral("at"), at.toIsoString());
    out.insert(QStringLiteral("method"), ConsentMethods::wireName(method));
    out.insert(QStringLiteral("captured_by"), capturedBy);
    out.insert(QStringLiteral("notice_version"), noticeVersion);
    out.insert(QStringLiteral("detail"), detail);
    // Null marks an invalid list and reads back as invalid, while a valid empty list leaves the
    // key out. Writing both alike would lose that difference.
    if (!relatedResourceIdsAreValid()) {
        out.insert(QStringLiteral("related_resource_ids"), JsonValue());
    } else if (const QStringList ids = relatedResourceIds(); !ids.isEmpty()) {
        JsonArray array;
        for (const QString& id : ids)
            array.append(id);
        out.insert(QStringLiteral("related_resource_ids"), JsonValue(array));
    }
    return out;
}

QString ConsentEvent::encode() const { return QString::fromUtf8(JsonWriter::write(JsonValue(toJson()))); }
