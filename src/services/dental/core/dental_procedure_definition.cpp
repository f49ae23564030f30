/*
 * Holds the rules for a single procedure and the hash of a finished one. The constructor first
 * moves its arguments into the members and then tests the members, throwing FormatError at the
 * first broken rule, so no invalid object comes into being.
 */
#include "services/dental/core/dental_procedure_definition.h"

#include "runtime/format_error.h"
#include "services/dental/core/dental_core_canonical_value.h"

namespace {

// Comparing lengths after trimming detects white space at either end. The limit counts UTF-8
// bytes, not characters: a name of 40 Devanagari letters takes 120 bytes and just fits.
void requireText(const QString& text, qsizetype maxBytes)
{
    if (text.isEmpty() || text.trimmed().size() != text.size() || text.toUtf8().size() > maxBytes
        || DentalCoreCanonicalValue::hasControlCharacter(text))
        throw FormatError(QStringLiteral("dental_procedure_text_invalid"));
}

} // namespace

bool DentalProcedureDefinition::isId(const QString& id)
{
    if (id.isEmpty() || id.size() > 64)
        return false;
    for (qsizetype i = 0; i < id.size(); ++i) {
        const char16_t c = id.at(i).unicode();
        const bool alnum = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
        // Punctuation is refused at index 0 only: "d.1" passes, ".d1" does not. Upper case fails
        // everywhere.
        if (!alnum && (i == 0 || (c != u'.' && c != u'_' && c != u'-')))
            return false;
    }
    return true;
}

DentalProcedureDefinition::DentalProcedureDefinition(QString id, std::optional<QString> code, QString name,
                                                     QString category, bool active,
                                                     std::optional<std::int64_t> defaultFeePaise,
                                                     std::optional<int> defaultDurationMinutes, bool appliesToTooth,
                                                     bool appliesToSurface)
    : _id(std::move(id)), _code(std::move(code)), _name(std::move(name)), _category(std::move(category)),
      _active(active), _fee(defaultFeePaise), _duration(defaultDurationMinutes), _tooth(appliesToTooth),
      _surface(appliesToSurface)
{
    // The checks read the members because the text parameters have already been moved from.
    if (!isId(_id))
        throw FormatError(QStringLiteral("dental_procedure_id_invalid"));
    requireText(_name, 120);
    requireText(_category, 80);
    if (_code)
        requireText(*_code, 32);
    if (_fee && (*_fee < 0 || *_fee > MaxFeePaise))
        throw FormatError(QStringLiteral("dental_procedure_fee_invalid"));
    if (_duration && (*_duration < 1 || *_duration > MaxDurationMinutes))
        throw FormatError(QStringLiteral("dental_procedure_duration_invalid"));
    if (_surface && !_tooth)
        throw FormatError(QStringLiteral("dental_procedure_surface_requires_tooth"));
}

size_t qHash(const DentalProcedureDefinition& d, size_t seed) noexcept
{
    // Covers the same fields as operator==, so equal definitions hash alike. -1 can stand for an
    // absent fee or duration because valid ones are never negative.
    return qHashMulti(seed, d.id(), d.code().value_or(QString()), d.code().has_value(), d.name(), d.category(),
                      d.active(), d.defaultFeePaise().value_or(-1), d.defaultDurationMinutes().value_or(-1),
                      d.appliesToTooth(), d.appliesToSurface());
}
