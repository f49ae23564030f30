/*
 * Reads a reported value as a number where it can, compares it with the reference bounds, words
 * the result for display and converts it to and from JSON. The printed value stays the source: the
 * number and the flag are derived again on each call and are not stored. Either bound may be
 * missing, and comparison, label and JSON each allow for that.
 */
#include "services/labs/lab_result.h"

#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/number_text.h"
#include "runtime/text_utils.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

#include <cmath>

namespace {

// Accepts a bound stored as a number or as text, so both 4.5 and "4.5" give 4.5. Null means that
// side of the range is open.
std::optional<double> boundOf(const JsonValue& value)
{
    if (value.isNumber())
        return value.toReal();
    if (value.isNull())
        return std::nullopt;
    return ValueText::parseReal(ValueText::of(value));
}

JsonValue boundJson(const std::optional<double>& bound)
{
    // JSON has no form for NaN or infinity, so such a bound is written as null and reads back as
    // absent.
    if (!bound || !std::isfinite(*bound))
        return JsonValue();
    return JsonValue(*bound);
}

}  // namespace

std::optional<double> LabResult::numeric() const
{
    const QString trimmed = TextUtils::trim(value);
    // "<0.5" states a limit, not a measurement, so it gives no number and flag() reports it as
    // qualitative.
    if (trimmed.isEmpty() || trimmed.startsWith(u'<') || trimmed.startsWith(u'>'))
        return std::nullopt;
    QString plain = trimmed;
    // Removes digit grouping from a copy: "1,20,000" is read as 120000 while the value keeps its
    // commas.
    plain.remove(u',');
    return ValueText::parseReal(plain);
}

LabFlag LabResult::flag() const
{
    const std::optional<double> number = numeric();
    // No number can mean two things here: a blank value counts as normal, any other text as
    // qualitative.
    if (!number)
        return TextUtils::trim(value).isEmpty() ? LabFlag::normal : LabFlag::qualitative;
    // With bounds 4 and 11, 3.9 is low, 11 is normal and 11.2 is high. A missing bound is skipped,
    // so a result without a range is never low or high.
    if (refLow && *number < *refLow)
        return LabFlag::low;
    if (refHigh && *number > *refHigh)
        return LabFlag::high;
    return LabFlag::normal;  // equal to a bound, or NaN
}

QString LabResult::boundText(double bound)
{
    // Negative zero also equals 0, so it is written without a sign.
    if (bound == 0)
        return QStringLiteral("0");
    QString text = NumberText::realText(bound);
    if (text.endsWith(QLatin1String(".0")))
        text.chop(2);
    return text;
}

QString LabResult::rangeLabel() const
{
    QString label;
    // With neither bound this returns before the unit is added, so a unit alone gives no label.
    if (refLow && refHigh)
        label = boundText(*refLow) + QChar(0x2013) + boundText(*refHigh);
    else if (refHigh)
        label = QStringLiteral("\u2264 ") + boundText(*refHigh);
    else if (refLow)
        label = QStringLiteral("\u2265 ") + boundText(*refLow);
    else
        return QString();
    if (!unit.isEmpty())
        label += u' ' + unit;
    return label;
}

QString LabResult::flagLabel(LabFlag flag)
{
    switch (flag) {
    case LabFlag::normal:
        return QStringLiteral("Within range");
    case LabFlag::low:
        return QStringLiteral("Below range");
    case LabFlag::high:
        return QStringLiteral("Above range");
    case LabFlag::qualitative:
        return QStringLiteral("Reported as text");
    }
    // Reached only by a value outside the enumerators; a new flag needs its own case above.
    return QString();
}

JsonObject LabResult::toJson() const
{
    JsonObject out;
    out.insert(QStringLiteral("id"), id);
    out.insert(QStringLiteral("patient_id"), patientId);
    out.insert(QStringLiteral("analyte"), analyte);
    out.insert(QStringLiteral("value"), value);
    out.insert(QStringLiteral("unit"), unit);
    out.insert(QStringLiteral("ref_low"), boundJson(refLow));
    out.insert(QStringLiteral("ref_high"), boundJson(refHigh));
    out.insert(QStringLiteral("reported_on"), reportedOn.toIsoString());
    out.insert(QStringLiteral("encounter_id"), encounterId);
    out.insert(QStringLiteral("source_document_id"), sourceDocumentId);
    out.insert(QStringLiteral("note"), note);
    return out;
}

QString LabResult::encode() const { return QString::fromUtf8(JsonWriter::write(JsonValue(toJson()))); }

std::optional<LabResult> LabResult::tryFromJson(const JsonValue& json)
{
    const JsonObject* object = json.objectPtr();
    if (!object)
        return std::nullopt;
    auto text = [object](const char* key) { return ValueText::of(object->value(QString::fromLatin1(key))); };
    LabResult result;
    result.analyte = TextUtils::trim(text("analyte"));
    result.value = TextUtils::trim(text("value"));
    // A result needs both a name and a value after trimming; the other texts may be empty.
    if (result.analyte.isEmpty() || result.value.isEmpty())
        return std::nullopt;
    const JsonValue& reported = object->value(QStringLiteral("reported_on"));
    if (reported.isNull())
        return std::nullopt;
    const auto moment = ClinicDateUtils::parseIso8601(ValueText::of(reported));
    if (!moment || !moment->isValid())
        return std::nullopt;
    result.reportedOn = moment->instant();
    result.id = text("id");
    result.patientId = text("patient_id");
    result.unit = text("unit");
    // An unreadable bound does not reject the result; it only leaves that side open.
    result.refLow = boundOf(object->value(QStringLiteral("ref_low")));
    result.refHigh = boundOf(object->value(QStringLiteral("ref_high")));
    result.encounterId = text("encounter_id");
    result.sourceDocumentId = text("source_document_id");
    result.note = text("note");
    return result;
}

std::optional<LabResult> LabResult::tryDecode(const QString& text)
{
    const JsonReader::Result read = JsonReader::read(text.toUtf8());
    if (!read.ok())
        return std::nullopt;
    return tryFromJson(read.value);
}
