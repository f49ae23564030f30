/*
 * Turns an untyped JSON object of imaging metadata into a list of typed fields, or rejects it as a
 * whole. For each member, decode checks the key, finds its row in kFields, lets validate apply
 * that row's rule and lets measure add the value to the running size and element counts. The
 * helpers report a failure by throwing FormatError, which decode catches and turns into a rejected
 * result without a code. The position of a row in kFields is also the number of its
 * ImagingMetadataField, so table and enum must keep the same order.
 */
#include "services/dental/imaging/imaging_metadata_codec.h"

#include "runtime/format_error.h"
#include "runtime/instant.h"
#include "runtime/text_utils.h"
#include "services/dental/imaging/imaging_id_rules.h"

#include <QRegularExpression>

namespace {

// The checks a field can ask for; validate has a case for each. count and positive differ only in
// the least value, 0 or 1.
enum class Rule { localId, dicomUid, date, boundedText, contentHash, count, positive, instant, relativePath, textList,
                  annotationKind, pointList };

struct FieldRule {
    const char* wire;
    Rule rule;
};

// Indexed by the enum value in wireName and decode, and searched by name in fieldOf. A row moved
// without its enumerator would give a field another field's name and rule.
constexpr FieldRule kFields[] = {
    {"study_id", Rule::localId},
    {"series_id", Rule::localId},
    {"instance_id", Rule::localId},
    {"source_study_uid", Rule::dicomUid},
    {"source_series_uid", Rule::dicomUid},
    {"source_instance_uid", Rule::dicomUid},
    {"study_date", Rule::date},
    {"series_date", Rule::date},
    {"modality", Rule::boundedText},
    {"view", Rule::boundedText},
    {"region", Rule::boundedText},
    {"media_id", Rule::localId},
    {"sha256", Rule::contentHash},
    {"byte_length", Rule::count},
    {"width", Rule::count},
    {"height", Rule::count},
    {"frame_count", Rule::count},
    {"transfer_syntax_uid", Rule::dicomUid},
    {"import_run_id", Rule::localId},
    {"imported_at", Rule::instant},
    {"source_relative_path", Rule::relativePath},
    {"media_relative_reference", Rule::relativePath},
    {"media_reference_root_id", Rule::localId},
    {"teeth", Rule::textList},
    {"annotation_id", Rule::localId},
    {"calibration_id", Rule::localId},
    {"annotation_kind", Rule::annotationKind},
    {"points", Rule::pointList},
    {"label_text", Rule::boundedText},
    {"measurement_um", Rule::positive},
    {"pixel_spacing_um_x", Rule::positive},
    {"pixel_spacing_um_y", Rule::positive},
    {"calibration_method", Rule::boundedText},
};
// Guards the number of rows only; two swapped rows would still compile.
static_assert(std::size(kFields) == 33);

// 2^53 - 1, up to which a double holds every whole number exactly.
constexpr std::int64_t kMaxSafe = 9'007'199'254'740'991LL;

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

// The month is checked before it indexes the table. For 20230229 the limit is 28 and the day
// fails; for 2024 the leap day raises it to 29. The year 1900 is not a leap year, 2000 is.
bool isCalendarDay(std::int64_t y, std::int64_t m, std::int64_t d)
{
    if (y < 1 || m < 1 || m > 12 || d < 1)
        return false;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool isCanonicalInstant(const QString& text)
{
    // A coarse limit before the pattern is tried: the two shapes it accepts are 24 units long with
    // milliseconds and 27 with microseconds.
    if (text.size() < 20 || text.size() > 32 || !text.endsWith(u'Z'))
        return false;
    static const QRegularExpression shape(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})\\.(\\d{3}|\\d{6})Z$"));
    const QRegularExpressionMatch m = shape.match(text);
    if (!m.hasMatch())
        return false;
    const auto n = [&](int g) { return m.captured(g).toInt(); };
    const QString fraction = m.captured(7);
    // Both forms are brought to microseconds: ".120" becomes 120 * 1000 = 120000, ".000120" is
    // already 120.
    const int micro = fraction.size() == 3 ? fraction.toInt() * 1000 : fraction.toInt();
    bool ok = false;
    const Instant at = Instant::fromUtc(n(1), n(2), n(3), n(4), n(5), n(6), micro, &ok);
    // Writing the instant out again must give the same text, so each accepted moment is spelled
    // the way Instant spells it.
    return ok && at.toIsoString() == text;
}

// Treats '/' and '\' alike on every platform. Drive prefixes such as "C:" are refused even without
// a separator after them.
bool isRelativePath(const QString& text)
{
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (text.startsWith(u'/') || text.startsWith(u'\\') || drive.match(text).hasMatch())
        return false;
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    // An empty segment refuses the empty text, "a//b" and a trailing separator as in "a/";
    // "a/../b" fails on its middle segment.
    for (const QString& segment : text.split(separators))
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    return true;
}

bool isSafeCount(const JsonValue& v, std::int64_t least) { return v.isInteger() && v.toInteger() >= least && v.toInteger() <= kMaxSafe; }

// Applies the common limits first, then the rule of the field. Null and boolean values pass the
// common part and fail in the rule, since they are neither text, integer nor list.
JsonValue validate(const JsonValue& value, const FieldRule& field)
{
    // What every value must satisfy, whatever its field.
    if (value.isString())
        ImagingMetadataCodec::boundedTextBytes(*value.stringPtr());
    if (value.isArray() && value.toArray().size() > ImagingMetadataCodec::MaxListElements)
        refuse("metadata_list_invalid");
    if (value.isObject() || value.isReal())
        refuse("metadata_value_invalid");
    // Null when the value is not a string, which the text rules below test before they use it.
    const QString* text = value.stringPtr();
    const QString wire = QString::fromLatin1(field.wire);
    switch (field.rule) {
    case Rule::localId:
        if (!text)
            refuse("metadata_id_invalid");
        return ImagingIdRules::localId(*text, wire);
    case Rule::dicomUid:
        if (!text)
            refuse("metadata_uid_invalid");
        return ImagingIdRules::dicomUid(*text, wire);
    case Rule::date: {
        static const QRegularExpression digits(QStringLiteral("^[0-9]{8}$"));
        // The digit test comes first, so that the three conversions work on eight digits:
        // "20240229" is split into 2024, 02 and 29.
        if (!text || !digits.match(*text).hasMatch()
            || !isCalendarDay(text->left(4).toInt(), text->mid(4, 2).toInt(), text->mid(6, 2).toInt()))
            refuse("metadata_date_invalid");
        return value;
    }
    case Rule::boundedText:
    case Rule::annotationKind:
        if (!text)
            refuse(field.rule == Rule::boundedText ? "metadata_text_invalid" : "metadata_annotation_kind_invalid");
        if (field.rule == Rule::annotationKind
            && !QStringList{"arrow", "line", "ellipse", "text", "measurement"}.contains(*text))
            refuse("metadata_annotation_kind_invalid");
        return value;
    case Rule::contentHash: {
        static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
        if (!text || !hex.match(*text).hasMatch())
            refuse("metadata_sha256_invalid");
        return value;
    }
    case Rule::count:
    case Rule::positive:
        if (!isSafeCount(value, field.rule == Rule::count ? 0 : 1))
            refuse("metadata_integer_invalid");
        return value;
    case Rule::instant:
        if (!text || !isCanonicalInstant(*text))
            refuse("metadata_timestamp_invalid");
        return value;
    case Rule::relativePath:
        if (!text || !isRelativePath(*text))
            refuse("metadata_path_invalid");
        return value;
    case Rule::textList: {
        if (!value.isArray())
            refuse("metadata_list_invalid");
        // The check at the top covers a value that is itself a string, so the texts inside a list
        // are checked here. An empty list passes, and repeated entries are kept.
        for (const JsonValue& element : value.toArray()) {
            if (!element.isString())
                refuse("metadata_text_invalid");
            ImagingMetadataCodec::boundedTextBytes(*element.stringPtr());
        }
        return value;
    }
    case Rule::pointList: {
        const JsonArray* list = value.arrayPtr();
        // The number of entries must be even and above zero: [10, 20, 30, 40] passes, [10, 20, 30]
        // and [] do not.
        if (!list || list->isEmpty() || list->size() % 2 != 0)
            refuse("metadata_points_invalid");
        for (const JsonValue& element : *list)
            if (!isSafeCount(element, 0))
                refuse("metadata_points_invalid");
        return value;
    }
    }
    // Each case above returns or throws; this line ends the function for a rule value outside the
    // enum.
    refuse("metadata_value_invalid");
}

// The estimated JSON size of a validated value; every value and element counts towards the
// element limit.
qsizetype measure(const JsonValue& value, int depth, qsizetype& elements)
{
    // The count is raised before it is compared and is shared through the reference, so the limit
    // holds for the whole object and not for one value.
    if (depth > ImagingMetadataCodec::MaxNesting || ++elements > ImagingMetadataCodec::MaxElements)
        refuse("metadata_structure_over_limit");
    switch (value.type()) {
    case JsonValue::Type::String:
        // The 2 stands for the quotes; characters that JSON would escape are counted at their
        // plain length.
        return TextUtils::utf8Length(*value.stringPtr()) + 2;
    case JsonValue::Type::Integer:
        return QString::number(value.toInteger()).size();
    case JsonValue::Type::Array: {
        // Two brackets, then each element with one separator: [4, 10] gives 2 + (1 + 1) + (2 + 1)
        // = 7.
        qsizetype sum = 2;
        for (const JsonValue& element : value.toArray()) {
            sum += measure(element, depth + 1, elements) + 1;
            // Tested inside the loop, so a long list stops as soon as it reaches the limit.
            if (sum >= ImagingMetadataCodec::MaxEstimatedBytes)
                refuse("metadata_bytes_over_limit");
        }
        return sum;
    }
    default:
        refuse("metadata_value_invalid");
    }
}

} // namespace

ImagingMetadataResult ImagingMetadataResult::accepted(QList<std::pair<ImagingMetadataField, JsonValue>> values)
{
    ImagingMetadataResult r;
    r._accepted = true;
    r._values = std::move(values);
    return r;
}

bool ImagingMetadataResult::contains(ImagingMetadataField field) const
{
    for (const auto& [f, v] : _values)
        if (f == field)
            return true;
    return false;
}

// An absent field gives a default JsonValue; contains tells whether the field was there.
JsonValue ImagingMetadataResult::value(ImagingMetadataField field) const
{
    for (const auto& [f, v] : _values)
        if (f == field)
            return v;
    return JsonValue();
}

QString ImagingMetadataCodec::wireName(ImagingMetadataField field) { return QString::fromLatin1(kFields[int(field)].wire); }

// The reverse of wireName: the match is exact, and the index of the matching row becomes the enum
// value.
std::optional<ImagingMetadataField> ImagingMetadataCodec::fieldOf(QStringView wire)
{
    for (int i = 0; i < int(std::size(kFields)); ++i)
        if (wire == QLatin1String(kFields[i].wire))
            return ImagingMetadataField(i);
    return std::nullopt;
}

const QList<ImagingMetadataField>& ImagingMetadataCodec::fields()
{
    static const QList<ImagingMetadataField> all = [] {
        QList<ImagingMetadataField> out;
        for (int i = 0; i < int(std::size(kFields)); ++i)
            out << ImagingMetadataField(i);
        return out;
    }();
    return all;
}

// The shared test for keys, string values and list texts. The limit is in UTF-8 bytes, not
// characters, and the measured length is returned so that decode can use it for its size estimate.
qsizetype ImagingMetadataCodec::boundedTextBytes(QStringView text)
{
    if (text.isEmpty() || ImagingIdRules::hasForbiddenCodePoint(text) || ImagingIdRules::hasSpaceLikeEdge(text))
        refuse("metadata_string_invalid");
    const qsizetype bytes = TextUtils::utf8Length(text);
    if (bytes > MaxTextBytes)
        refuse("metadata_string_over_limit");
    return bytes;
}

// All or nothing: values are collected locally, and one bad member discards those already read. An
// empty object is accepted with no fields. Exceptions other than FormatError pass through to the
// caller.
ImagingMetadataResult ImagingMetadataCodec::decode(const JsonValue& value)
{
    const JsonObject* map = value.objectPtr();
    if (!map || map->size() > MaxFields)
        return ImagingMetadataResult::rejected();
    try {
        // The object itself counts as one element, and its braces as two bytes.
        qsizetype elements = 1;
        qsizetype estimate = 2;
        QList<std::pair<ImagingMetadataField, JsonValue>> values;
        for (const auto& [key, raw] : map->members()) {
            // Two are added per member, and measure then adds the value and its list entries. A
            // first member with a list of four goes from 1 to 3 here and to 8 after measure.
            elements += 2;
            if (elements > MaxElements)
                refuse("metadata_elements_over_limit");
            // The 4 covers two quotes, a colon and a comma. For "width" with 512 the key takes 5 +
            // 4 = 9 and the value 3, so the estimate goes from 2 to 14.
            const qsizetype keySize = boundedTextBytes(key) + 4;
            if (estimate + keySize > MaxEstimatedBytes)
                refuse("metadata_bytes_over_limit");
            const std::optional<ImagingMetadataField> field = fieldOf(key);
            if (!field)
                refuse("metadata_field_invalid");
            // Must run before measure, which handles only the strings, integers and lists that
            // validate lets through.
            const JsonValue validated = validate(raw, kFields[int(*field)]);
            const qsizetype valueSize = measure(validated, 1, elements);
            // Compared before the sum is stored, so the estimate never goes above the limit.
            if (estimate + keySize + valueSize > MaxEstimatedBytes)
                refuse("metadata_bytes_over_limit");
            estimate += keySize + valueSize;
            values.append({*field, validated});
        }
        return ImagingMetadataResult::accepted(std::move(values));
    } catch (const FormatError&) {
        return ImagingMetadataResult::rejected();
    }
}
