/*
 * Turns a free-text composition into ingredients with a strength and a unit. parse chooses between
 * two layouts: one closing bracket shared by all names, or a bracket after each name. Both rely on
 * splitMolecules for the names and on ingredient for reading a strength. Text that does not fit is
 * kept as a name without a strength, not rejected.
 */
#include "services/prescriptions/drug_composition.h"

#include "runtime/text_utils.h"

#include <QRegularExpression>
#include <optional>

namespace {

struct Bracket {
    QString inner;
    qsizetype open = -1;
};

// Only the end is cut, so positions found in the result are valid in the original text too;
// trailingBracket hands such a position to its callers.
QString dropTrailingSpace(const QString& text)
{
    qsizetype end = text.size();
    while (end > 0 && TextUtils::isTrimmable(text.at(end - 1).unicode()))
        --end;
    return text.left(end);
}

// The text inside a final "(...)" and where its "(" stands.
std::optional<Bracket> trailingBracket(const QString& text)
{
    const QString body = dropTrailingSpace(text);
    if (!body.endsWith(u')'))
        return std::nullopt;
    const qsizetype open = body.lastIndexOf(u'(');
    if (open < 0)
        return std::nullopt;
    // In "Amoxycillin (500mg)", 19 characters with "(" at 12, the inner length is 19 - 12 - 2 = 5,
    // leaving out both brackets.
    return Bracket{TextUtils::trim(QStringView(body).mid(open + 1, body.size() - open - 2)), open};
}

// Accepts one number, optionally with a "." or "/" part, then an optional unit. "2.5 mg" matches;
// "125mg/5ml" does not, as no digit may follow the unit.
const QRegularExpression& strengthPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^([0-9]+(?:[./][0-9]+)?)\\s*([a-zA-Z\u00B5%/]+)?$"));
    return pattern;
}

}  // namespace

QString DrugComposition::cleanName(const QString& text)
{
    QString out;
    bool space = false;
    for (const QChar c : TextUtils::trim(text)) {
        if (TextUtils::isTrimmable(c.unicode())) {
            space = true;
            continue;
        }
        if (space)
            out += u' ';
        space = false;
        out += c;
    }
    if (out.endsWith(u',') || out.endsWith(u';'))
        out.chop(1);
    return out;
}

QStringList DrugComposition::splitMolecules(const QString& text)
{
    QStringList parts;
    QString current;
    int depth = 0;
    for (const QChar c : text) {
        if (c == u'(') {
            ++depth;
        } else if (c == u')') {
            // Held at zero so that a stray ")" cannot push the depth negative and stop later "+"
            // signs from splitting.
            depth = depth > 0 ? depth - 1 : 0;
        } else if (c == u'+' && depth == 0) {
            parts << current;
            current.clear();
            continue;
        }
        current += c;
    }
    parts << current;
    QStringList names;
    for (const QString& part : parts) {
        const QString name = cleanName(part);
        if (!name.isEmpty())
            names << name;
    }
    return names;
}

DrugIngredient DrugComposition::ingredient(const QString& name, const QString& strengthText)
{
    DrugIngredient out{cleanName(name), {}, {}};
    const QRegularExpressionMatch match = strengthPattern().match(TextUtils::trim(strengthText));
    // An unreadable strength leaves strength and unit both empty; the name is kept.
    if (!match.hasMatch())
        return out;
    out.strength = match.captured(1);
    // Units are lower-cased so that "500 MG" and "500mg" agree; IU alone is written in capitals.
    out.unit = TextUtils::trim(match.captured(2)).toLower();
    if (out.unit == QLatin1String("iu"))
        out.unit = QStringLiteral("IU");
    return out;
}

DrugComposition DrugComposition::parse(const QString& text)
{
    DrugComposition out;
    const QString trimmed = TextUtils::trim(text);
    if (trimmed.isEmpty())
        return out;
    // An earlier "(" means the names carry their own brackets, so the last one must not be taken
    // as shared by all.
    if (const auto bracket = trailingBracket(trimmed); bracket && !trimmed.left(bracket->open).contains(u'(')) {
        const QStringList names = splitMolecules(trimmed.left(bracket->open));
        QStringList strengths;
        for (const QString& part : bracket->inner.split(u'+')) {
            const QString s = TextUtils::trim(part);
            if (!s.isEmpty())
                strengths << s;
        }
        // Pairing is by position and needs equal counts. "A + B (500mg)" has two names and one
        // strength, so both are listed without a strength and confident becomes false. Only the
        // counts decide this: a single strength that ingredient cannot read still leaves confident
        // true.
        if (strengths.size() == names.size()) {
            for (qsizetype i = 0; i < names.size(); ++i)
                out.ingredients << ingredient(names.at(i), strengths.at(i));
        } else {
            for (const QString& name : names)
                out.ingredients << DrugIngredient{name, {}, {}};
            out.confident = false;
        }
        return out;
    }
    for (const QString& part : splitMolecules(trimmed)) {
        if (const auto bracket = trailingBracket(part))
            out.ingredients << ingredient(part.left(bracket->open), bracket->inner);
        else
            out.ingredients << DrugIngredient{cleanName(part), {}, {}};
    }
    return out;
}
