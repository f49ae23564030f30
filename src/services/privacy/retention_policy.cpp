/*
 * Turns the retention figures and profiles into stored text and back. A stored policy goes from
 * fromRaw through the JSON reader to fromJson, which reads each member by itself, so one unusable
 * figure costs only its own default. A typed figure goes through parseFigure, which gives none
 * instead of a default, so the caller can tell a refused entry from a value.
 */
#include "services/privacy/retention_policy.h"

#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "runtime/json_writer.h"
#include "utils/value_text.h"

const QString RetentionPolicy::kSettingKey = QStringLiteral("retention_policy");

namespace {
// The bounds are checked on the 64-bit number before the cast to int, so a huge figure falls back
// instead of wrapping. With a fallback of 3, the integer 10 gives 10, while 0, 100 and 4294967297
// give 3.
int member(const JsonObject& object, const char* key, int fallback)
{
    const JsonValue& v = object.value(QLatin1String(key));
    std::optional<std::int64_t> n;
    if (v.isInteger())
        n = v.toInteger();
    else if (v.isString())
        n = ValueText::parseInteger(*v.stringPtr());
    if (n && *n >= RetentionPolicy::kMinimum && *n <= RetentionPolicy::kMaximum)
        return int(*n);
    return fallback;
}
}  // namespace

QString RetentionPolicy::toJson() const
{
    // RetentionService::policyDigest hashes this text, so renaming a member here changes the
    // digest as well as what fromJson finds in policies already stored.
    const JsonObject object{{QStringLiteral("standard_years"), JsonValue(std::int64_t(standardYears))},
                            {QStringLiteral("paediatric_years"), JsonValue(std::int64_t(paediatricYears))},
                            {QStringLiteral("medico_legal_years"), JsonValue(std::int64_t(medicoLegalYears))},
                            {QStringLiteral("majority_age"), JsonValue(std::int64_t(majorityAge))}};
    return QString::fromUtf8(JsonWriter::write(JsonValue(object)));
}

RetentionPolicy RetentionPolicy::fromJson(const JsonValue& value)
{
    RetentionPolicy p;
    const JsonObject* object = value.objectPtr();
    if (!object)
        return p;
    p.standardYears = member(*object, "standard_years", kDefaultStandardYears);
    p.paediatricYears = member(*object, "paediatric_years", kDefaultPaediatricYears);
    p.medicoLegalYears = member(*object, "medico_legal_years", kDefaultMedicoLegalYears);
    p.majorityAge = member(*object, "majority_age", kDefaultMajorityAge);
    return p;
}

RetentionPolicy RetentionPolicy::fromRaw(const std::optional<QString>& text)
{
    if (!text || text->trimmed().isEmpty())
        return {};
    const QByteArray utf8 = text->toUtf8();
    const JsonReader::Result read = JsonReader::read(utf8);
    if (!read.ok())
        return {};
    return fromJson(read.value);
}

std::optional<int> RetentionPolicy::parseFigure(const QString& text)
{
    const std::optional<std::int64_t> n = ValueText::parseInteger(text);
    if (!n || *n < kMinimum || *n > kMaximum)
        return std::nullopt;
    return int(*n);
}

RetentionProfile RetentionProfiles::fromStored(const QString& text)
{
    if (text == QLatin1String("paediatric"))
        return RetentionProfile::paediatric;
    if (text == QLatin1String("medico_legal"))
        return RetentionProfile::medicoLegal;
    return RetentionProfile::standard;
}

QString RetentionProfiles::storedName(RetentionProfile profile)
{
    switch (profile) {
    case RetentionProfile::paediatric: return QStringLiteral("paediatric");
    case RetentionProfile::medicoLegal: return QStringLiteral("medico_legal");
    case RetentionProfile::standard: break;
    }
    return QStringLiteral("standard");
}

// Text for display only. fromStored does not read it back: "Medico-legal" would come out as
// standard.
QString RetentionProfiles::label(RetentionProfile profile)
{
    switch (profile) {
    case RetentionProfile::paediatric: return QStringLiteral("Paediatric");
    case RetentionProfile::medicoLegal: return QStringLiteral("Medico-legal");
    case RetentionProfile::standard: break;
    }
    return QStringLiteral("Standard");
}
