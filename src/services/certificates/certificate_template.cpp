/*
 * Turns a template to and from its stored JSON text and fills the blanks in its body. Listing the
 * blanks and filling them share one pattern, so a name that placeholders() reports is exactly one
 * that resolve() looks up. Names the record does not supply come out of askedOf(), and labelFor()
 * gives the wording to show for them. Nothing here changes the template itself; resolve() builds a
 * new text.
 */
#include "services/certificates/certificate_template.h"

#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "utils/value_text.h"

#include <QSet>

// Capture 1 is the bare name without braces. "{{Days}}" or "{{ days }}" does not match, so such
// text is printed as written and is neither asked for nor reported missing. The static is built
// once, on first use.
const QRegularExpression& CertificateTemplate::placeholderPattern()
{
    static const QRegularExpression pattern(QStringLiteral("\\{\\{([a-z0-9_]+)\\}\\}"));
    return pattern;
}

// These names must stay the same as those in CertificateIdentity::autoValues(); a name listed here
// without a value there would not be asked for and would stay unfilled.
const QStringList& CertificateTemplate::recordDerivedNames()
{
    static const QStringList names{QStringLiteral("patient_name"), QStringLiteral("patient_number"),
                                   QStringLiteral("date"),         QStringLiteral("doctor_name"),
                                   QStringLiteral("registration"), QStringLiteral("clinic_name"),
                                   QStringLiteral("clinic_phone")};
    return names;
}

// Does no checking, so callers that read stored text go through tryDecode. The shipped flag keeps
// its default of false.
CertificateTemplate CertificateTemplate::fromJson(const JsonObject& json)
{
    CertificateTemplate t;
    t.id = ValueText::of(json.value(QStringLiteral("id")));
    t.title = ValueText::of(json.value(QStringLiteral("title")));
    t.body = ValueText::of(json.value(QStringLiteral("body")));
    return t;
}

JsonObject CertificateTemplate::toJson() const
{
    JsonObject out;
    out.insert(QStringLiteral("id"), id);
    out.insert(QStringLiteral("title"), title);
    out.insert(QStringLiteral("body"), body);
    return out;
}

QString CertificateTemplate::encode() const { return QString::fromUtf8(JsonWriter::write(JsonValue(toJson()))); }

// Only the body is trimmed before the test: a title of spaces passes, a body of spaces and line
// breaks does not.
bool CertificateTemplate::isValid() const
{
    return !id.isEmpty() && !title.isEmpty() && !TextUtils::trim(body).isEmpty();
}

std::optional<CertificateTemplate> CertificateTemplate::tryDecode(const QString& text)
{
    const JsonReader::Result read = JsonReader::read(text.toUtf8());
    // The pointer refers into the read result, which has to outlive its use below.
    const JsonObject* object = read.ok() ? read.value.objectPtr() : nullptr;
    if (!object)
        return std::nullopt;
    CertificateTemplate t = fromJson(*object);
    if (!t.isValid())
        return std::nullopt;
    return t;
}

QStringList CertificateTemplate::placeholders() const
{
    QStringList names;
    auto it = placeholderPattern().globalMatch(body);
    while (it.hasNext()) {
        const QString name = it.next().captured(1);
        if (!names.contains(name))
            names.append(name);
    }
    return names;
}

QStringList CertificateTemplate::askedOf() const
{
    QStringList asked;
    for (const QString& name : placeholders())
        if (!recordDerivedNames().contains(name))
            asked.append(name);
    return asked;
}

// With the body "Rest {{days}} days for {{reason}}" and days = " 3 " alone, the text becomes "Rest
// 3 days for {{reason}}" and missing holds "reason".
CertificateTemplate::Resolved CertificateTemplate::resolve(const QHash<QString, QString>& values) const
{
    Resolved out;
    qsizetype from = 0;
    auto it = placeholderPattern().globalMatch(body);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        out.text += QStringView(body).mid(from, match.capturedStart() - from);
        const QString name = match.captured(1);
        // A name absent from the values gives an empty string, so it takes the same path as a
        // blank value.
        const QString value = TextUtils::trim(values.value(name));
        if (value.isEmpty()) {
            out.text += match.captured(0);
            if (!out.missing.contains(name))
                out.missing.append(name);
        } else {
            out.text += value;
        }
        // Both branches move past the placeholder; otherwise the next copy would repeat it.
        from = match.capturedEnd();
    }
    // The text after the last placeholder, or the whole body when there is none.
    out.text += QStringView(body).mid(from);
    return out;
}

QString CertificateTemplate::labelFor(const QString& name)
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("patient_name"), QStringLiteral("Patient name")},
        {QStringLiteral("patient_number"), QStringLiteral("Patient number")},
        {QStringLiteral("date"), QStringLiteral("Date")},
        {QStringLiteral("doctor_name"), QStringLiteral("Doctor")},
        {QStringLiteral("registration"), QStringLiteral("Registration number")},
        {QStringLiteral("clinic_name"), QStringLiteral("Clinic")},
        {QStringLiteral("clinic_phone"), QStringLiteral("Clinic phone")},
        {QStringLiteral("from_date"), QStringLiteral("From")},
        {QStringLiteral("to_date"), QStringLiteral("To")},
        {QStringLiteral("days"), QStringLiteral("Number of days")},
        {QStringLiteral("diagnosis"), QStringLiteral("Condition")},
        {QStringLiteral("referred_to"), QStringLiteral("Referred to")},
        {QStringLiteral("reason"), QStringLiteral("Reason")},
        {QStringLiteral("fit_from"), QStringLiteral("Fit to resume from")},
        {QStringLiteral("summary"), QStringLiteral("Summary")},
        {QStringLiteral("advice"), QStringLiteral("Advice")},
    };
    const auto found = labels.constFind(name);
    if (found != labels.constEnd())
        return *found;
    // Other names are made readable from their parts: "fit_for" becomes "Fit For". Empty parts
    // from doubled, leading or trailing underscores are dropped, so they leave no extra spaces.
    QStringList parts;
    for (const QString& part : name.split(u'_')) {
        if (part.isEmpty())
            continue;
        parts.append(part.left(1).toUpper() + part.mid(1));
    }
    return parts.join(u' ');
}
