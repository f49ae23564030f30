/*
 * Checks identifiers of imaging records and returns them unchanged, or throws a FormatError built
 * from the field name. The texts are walked by code point, not by UTF-16 unit, through
 * codePointAt, which the character tests and the patient id's length count share. The two public
 * character tests only answer true or false, so other code can attach its own error.
 */
#include "services/dental/imaging/imaging_id_rules.h"

#include "runtime/format_error.h"
#include "services/patient_number.h"

#include <QRegularExpression>

namespace {

// The field name goes into the code: "study_id" gives "imaging_study_id_invalid".
[[noreturn]] void refuseField(const QString& fieldName)
{
    throw FormatError(QStringLiteral("imaging_") + fieldName + QStringLiteral("_invalid"));
}

// Moves i onto the second half of a surrogate pair, so that the caller's own ++i steps past the
// whole pair. A surrogate without its partner is returned as its own value.
char32_t codePointAt(QStringView text, qsizetype& i)
{
    const char16_t u = text[i].unicode();
    if (QChar::isHighSurrogate(u) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        const char32_t cp = QChar::surrogateToUcs4(u, text[i + 1].unicode());
        ++i;
        return cp;
    }
    return u;
}

// Refused anywhere in a text, unlike spaceLike, which matters at the edges only: 0x200A may stand
// inside a text, 0x200B may not.
bool forbidden(char32_t cp)
{
    return cp < 32 || (cp >= 127 && cp <= 159) || cp == 0x00AD || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F)
           || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF
           || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

bool spaceLike(char32_t cp) { return cp <= 32 || cp == 0x00A0 || (cp >= 0x2000 && cp <= 0x200A); }

} // namespace

bool ImagingIdRules::hasForbiddenCodePoint(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i)
        if (forbidden(codePointAt(text, i)))
            return true;
    return false;
}

bool ImagingIdRules::hasSpaceLikeEdge(QStringView text)
{
    if (text.isEmpty())
        return false;
    qsizetype first = 0;
    qsizetype last = text.size() - 1;
    // Steps back to the high half of a final pair, so that codePointAt reads it as one code point.
    if (text[last].isLowSurrogate() && last > 0 && text[last - 1].isHighSurrogate())
        --last;
    return spaceLike(codePointAt(text, first)) || spaceLike(codePointAt(text, last));
}

QString ImagingIdRules::localId(const QString& text, const QString& fieldName)
{
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    if (!uuid.match(text).hasMatch())
        refuseField(fieldName);
    return text;
}

QString ImagingIdRules::dicomUid(const QString& text, const QString& fieldName)
{
    // Each dot needs digits on both sides: "1.2.840" passes, "1..2" and "1." fail. Leading zeros
    // are accepted.
    static const QRegularExpression uid(QStringLiteral("^[0-9]+(?:\\.[0-9]+)*$"));
    if (text.isEmpty() || text.size() > MaxDicomUidUnits || !uid.match(text).hasMatch())
        refuseField(fieldName);
    return text;
}

QString ImagingIdRules::patientId(const QString& text)
{
    // Counts code points, so 128 characters made of surrogate pairs pass although they take 256
    // units.
    qsizetype points = 0;
    for (qsizetype i = 0; i < text.size(); ++i, ++points)
        codePointAt(text, i);
    // The canonical form is compared, not substituted: an id that would change is refused, and the
    // caller never gets a text other than the one passed in.
    if (text.isEmpty() || points > MaxOpaqueIdCodePoints || hasForbiddenCodePoint(text) || hasSpaceLikeEdge(text)
        || PatientNumber::canonical(text) != text)
        throw FormatError(QStringLiteral("imaging_patient_id_invalid"));
    return text;
}
