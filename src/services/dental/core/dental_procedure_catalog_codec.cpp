/*
 * Turns the stored settings text into a catalogue and back. decodeStored goes through size checks,
 * a wire preflight, the JSON reader, a comparison with the canonical bytes and the version test
 * before it builds any definition. FormatError and ArgumentError raised on the way are caught
 * there and end, like the other refusals, in a status paired with the seed catalogue. encode
 * writes the nine-member objects that definitionFrom demands, so the two must change together.
 */
#include "services/dental/core/dental_procedure_catalog_codec.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_json_wire_preflight.h"

#include <QSet>

namespace {

using Status = DentalProcedureCatalogLoadStatus;

// Merging the missing seeds into an empty catalogue leaves the seeds alone, so a failed load still
// carries a catalogue.
DentalProcedureCatalogLoadResult fallback(Status status)
{
    return {status, DentalProcedureCatalog({}).mergeMissingSeeds()};
}

// Must stay in ascending order: definitionFrom sorts an entry's keys and compares the two lists
// whole, so a name out of place here would reject every stored procedure.
const QStringList& definitionKeys()
{
    static const QStringList keys{QStringLiteral("active"),
                                  QStringLiteral("applies_to_surface"),
                                  QStringLiteral("applies_to_tooth"),
                                  QStringLiteral("category"),
                                  QStringLiteral("code"),
                                  QStringLiteral("default_duration_minutes"),
                                  QStringLiteral("default_fee_paise"),
                                  QStringLiteral("id"),
                                  QStringLiteral("name")};
    return keys;
}

DentalProcedureDefinition definitionFrom(const JsonValue& entry)
{
    if (!entry.isObject())
        throw FormatError(QStringLiteral("dental_procedure_fields_invalid"));
    const JsonObject& o = entry.toObject();
    QStringList keys = o.keys();
    keys.sort();
    // Comparing whole lists refuses a missing key and an unknown one alike, so the lookups below
    // all name members that exist.
    if (keys != definitionKeys())
        throw FormatError(QStringLiteral("dental_procedure_fields_invalid"));
    const auto at = [&o](const char* k) -> const JsonValue& { return o.value(QString::fromLatin1(k)); };
    // Takes the type test as a member pointer so that the three optional members share one rule:
    // null or the right type.
    const auto nullOr = [](const JsonValue& v, bool (JsonValue::*is)() const) { return v.isNull() || (v.*is)(); };
    if (!at("id").isString() || !at("name").isString() || !at("category").isString() || !at("active").isBool()
        || !at("applies_to_tooth").isBool() || !at("applies_to_surface").isBool()
        || !nullOr(at("code"), &JsonValue::isString) || !nullOr(at("default_fee_paise"), &JsonValue::isInteger)
        || !nullOr(at("default_duration_minutes"), &JsonValue::isInteger))
        throw FormatError(QStringLiteral("dental_procedure_types_invalid"));
    const JsonValue& duration = at("default_duration_minutes");
    std::optional<int> minutes;
    if (!duration.isNull()) {
        // The range is tested in 64 bits before narrowing. 4294967326 cut down to a 32-bit int
        // would be 30 and would pass the constructor's own duration check.
        const std::int64_t m = duration.toInteger();
        if (m < 1 || m > DentalProcedureDefinition::MaxDurationMinutes)
            throw FormatError(QStringLiteral("dental_procedure_duration_invalid"));
        minutes = int(m);
    }
    // Null members become empty optionals. The id form, text, fee and surface rules are left to
    // this constructor, which throws FormatError.
    return DentalProcedureDefinition(
        at("id").toString(), at("code").isNull() ? std::nullopt : std::optional<QString>(at("code").toString()),
        at("name").toString(), at("category").toString(), at("active").toBool(),
        at("default_fee_paise").isNull() ? std::nullopt : std::optional<std::int64_t>(at("default_fee_paise").toInteger()),
        minutes, at("applies_to_tooth").toBool(), at("applies_to_surface").toBool());
}

} // namespace

DentalProcedureCatalogLoadResult DentalProcedureCatalogCodec::decodeStored(const QString& text)
{
    if (text.isEmpty())
        return fallback(Status::malformed);
    // Each UTF-16 unit takes at least one UTF-8 byte, so a text over the limit in units is over it
    // in bytes too, and is refused without converting it.
    if (text.size() > MaxStoredBytes)
        return fallback(Status::oversized);
    // The limit proper is in bytes: 50,000 Devanagari letters pass the test above but take 150,000
    // bytes here.
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() > MaxStoredBytes)
        return fallback(Status::oversized);
    try {
        SyncJsonWirePreflight::Limits limits;
        limits.maxDepth = 8;
        // A full catalogue (524 definitions of nine members) takes about 10,500 structural
        // tokens; the bound leaves room for it, the byte bound above still holding.
        limits.maxStructuralTokens = MaxStructuralTokens;
        limits.maxStringBytes = 4'096;
        SyncJsonWirePreflight::validate(bytes, MaxStoredBytes, limits);
        const JsonReader::Result read = JsonReader::read(bytes, JsonReader::Options{8});
        // Valid JSON is not enough. A space after a colon or keys in another order re-encode to
        // different bytes and count as malformed.
        if (!read.ok() || SyncCanonicalJson::encodeUtf8(read.value) != bytes)
            return fallback(Status::malformed);
        if (!read.value.isObject())
            return fallback(Status::malformed);
        const JsonObject& root = read.value.toObject();
        const JsonValue& version = root.value(QStringLiteral("version"));
        // The version is judged before the rest of the shape, so a version 2 text with additional
        // members is reported as futureVersion, while the same members under version 1 are
        // malformed. Version 0 gives legacyVersion.
        if (!version.isInteger())
            return fallback(Status::malformed);
        if (version.toInteger() < 1)
            return fallback(Status::legacyVersion);
        if (version.toInteger() > 1)
            return fallback(Status::futureVersion);
        const JsonValue& procedures = root.value(QStringLiteral("procedures"));
        // Exactly two root members are allowed, and the entry count is bounded before any
        // definition is built.
        if (root.size() != 2 || !procedures.isArray()
            || procedures.toArray().size() > DentalProcedureCatalog::maximumDefinitions)
            return fallback(Status::malformed);
        QList<DentalProcedureDefinition> definitions;
        for (const JsonValue& entry : procedures.toArray())
            definitions << definitionFrom(entry);
        // The catalogue constructor applies the rules that span entries, such as duplicate ids.
        // Because seeds may be added afterwards, the result can hold more procedures than the text
        // did.
        return {Status::stored, DentalProcedureCatalog(definitions).mergeMissingSeeds()};
    } catch (const FormatError&) {
        // One bad entry discards the whole stored list, not just that entry.
        return fallback(Status::malformed);
    } catch (const ArgumentError&) {
        return fallback(Status::malformed);
    }
}

bool DentalProcedureCatalogCodec::isCanonicalSupported(const QString& text)
{
    // Runs the full decode and keeps only the status, so legacy and future versions answer false
    // as well.
    return decodeStored(text).status == Status::stored;
}

QString DentalProcedureCatalogCodec::encode(const DentalProcedureCatalog& catalog)
{
    JsonArray procedures;
    for (const DentalProcedureDefinition& d : catalog.definitions()) {
        // An absent value is written as null instead of being left out, since definitionFrom
        // requires all nine keys.
        const auto orNull = [](const auto& optional) {
            return optional ? JsonValue(*optional) : JsonValue();
        };
        procedures.append(JsonObject{{"id", d.id()},
                                     {"code", orNull(d.code())},
                                     {"name", d.name()},
                                     {"category", d.category()},
                                     {"active", d.active()},
                                     {"default_fee_paise", orNull(d.defaultFeePaise())},
                                     {"default_duration_minutes",
                                      d.defaultDurationMinutes() ? JsonValue(std::int64_t(*d.defaultDurationMinutes()))
                                                                 : JsonValue()},
                                     {"applies_to_tooth", d.appliesToTooth()},
                                     {"applies_to_surface", d.appliesToSurface()}});
    }
    return SyncCanonicalJson::encode(JsonValue(JsonObject{{"procedures", procedures}, {"version", 1}}));
}
