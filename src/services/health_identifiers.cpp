/*
 * Turns typed or scanned text into a bare-digit ABHA number and a lower-case ABHA address. The
 * shape checks normalise their input first, so they accept the same spellings that the normalisers
 * do. readAbhaQr() tries the whole text as a number, then as an address, and only then scans it
 * for JSON string members.
 */
#include "services/health_identifiers.h"

#include <QRegularExpression>

namespace {

std::optional<QString> valueOf(const QList<QPair<QString, QString>>& fields, QStringView key)
{
    for (const auto& [k, v] : fields)
        if (k == key)
            return v;
    return std::nullopt;
}

}  // namespace

// Drops everything but ASCII digits, letters included: "ABHA 12-3456-7890-1234" gives
// "12345678901234" and so also passes looksLikeAbhaNumber().
QString HealthIdentifiers::normaliseAbhaNumber(QStringView text)
{
    QString digits;
    digits.reserve(text.size());
    for (QChar c : text)
        if (c >= u'0' && c <= u'9')
            digits += c;
    return digits;
}

bool HealthIdentifiers::looksLikeAbhaNumber(QStringView text) { return normaliseAbhaNumber(text).size() == 14; }

QString HealthIdentifiers::formatAbhaNumber(QStringView text)
{
    const QString digits = normaliseAbhaNumber(text);
    if (digits.size() != 14)
        return text.trimmed().toString();
    return digits.left(2) + u'-' + digits.mid(2, 4) + u'-' + digits.mid(6, 4) + u'-' + digits.mid(10, 4);
}

QString HealthIdentifiers::normaliseAbhaAddress(QStringView text) { return text.trimmed().toString().toLower(); }

// Needs exactly one "@" with text on both sides and no inner white space: "Asha@abdm" passes,
// while "asha@", "a@b@c" and "a b@abdm" do not.
bool HealthIdentifiers::looksLikeAbhaAddress(QStringView text)
{
    const QString address = normaliseAbhaAddress(text);
    if (address.isEmpty())
        return false;
    for (QChar c : address)
        if (c.isSpace())
            return false;
    const QStringList parts = address.split(u'@');
    return parts.size() == 2 && !parts[0].isEmpty() && !parts[1].isEmpty();
}

HealthIdentifiers::QrReading HealthIdentifiers::readAbhaQr(QStringView raw)
{
    const QStringView text = raw.trimmed();
    QrReading reading;
    if (text.isEmpty())
        return reading;
    // The "@" test keeps an address such as "12345678901234@abdm", which also holds 14 digits,
    // from being read as a number.
    if (looksLikeAbhaNumber(text) && !text.contains(u'@')) {
        reading.abhaNumber = normaliseAbhaNumber(text);
        return reading;
    }
    // Compact JSON with a single "@", such as {"hid":"asha@abdm"}, would pass the address check as
    // a whole; the brace test sends it on to the member scan.
    if (looksLikeAbhaAddress(text) && !text.startsWith(u'{')) {
        reading.abhaAddress = normaliseAbhaAddress(text);
        return reading;
    }
    const auto fields = shallowJsonStrings(text);
    if (fields.isEmpty())
        return reading;
    // Earlier keys win, but a value of the wrong shape does not end the search: with "hidn" at
    // "123" and "abhaNumber" holding 14 digits, the latter is used.
    for (const char16_t* key : {u"hidn", u"healthIdNumber", u"abhaNumber", u"health_id_number"}) {
        const auto value = valueOf(fields, QStringView(key));
        if (value && looksLikeAbhaNumber(*value)) {
            reading.abhaNumber = normaliseAbhaNumber(*value);
            break;
        }
    }
    for (const char16_t* key : {u"hid", u"healthId", u"abhaAddress", u"phrAddress"}) {
        const auto value = valueOf(fields, QStringView(key));
        if (value && looksLikeAbhaAddress(*value)) {
            reading.abhaAddress = normaliseAbhaAddress(*value);
            break;
        }
    }
    for (const char16_t* key : {u"name", u"fullName", u"patientName"}) {
        const auto value = valueOf(fields, QStringView(key));
        if (value && !value->trimmed().isEmpty()) {
            reading.name = value->trimmed();
            break;
        }
    }
    return reading;
}

QList<QPair<QString, QString>> HealthIdentifiers::shallowJsonStrings(QStringView text)
{
    QList<QPair<QString, QString>> fields;
    // The size limit bounds the work the pattern can do on whatever a camera delivers.
    if (!text.startsWith(u'{') || text.size() > kMaxScannedText)
        return fields;
    // Letters and digits are ASCII here: the keys of the QR payloads are.
    static const QRegularExpression member(
        QStringLiteral("\"([A-Za-z_][A-Za-z0-9_]{0,40})\"\\s*:\\s*\"([^\"\\\\]{0,120})\""));
    // Only quoted values match; numbers, values over 120 characters and values with a backslash
    // are passed over. Members of nested objects are found too, since nesting is not tracked.
    const QString subject = text.toString();
    auto it = member.globalMatch(subject);
    while (it.hasNext()) {
        const auto match = it.next();
        const QString key = match.captured(1);
        const QString value = match.captured(2);
        bool replaced = false;
        for (auto& field : fields) {
            // The key keeps its first position: members a=1, b=2, a=3 give a=3, b=2. Keys are
            // therefore unique for valueOf().
            if (field.first == key) {
                field.second = value;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            fields.append({key, value});
    }
    return fields;
}
