/*
 * Builds the text and links of a WhatsApp booking chat and reads a pasted reply back into fields.
 * The form sent out and the parser are tied together: the parser looks for the same three labels
 * that the form prints and skips its heading, so a change to the form's wording needs the same
 * change in the parser. All functions work on their arguments and constant texts alone, and bad
 * input gives empty results rather than errors.
 */
#include "services/appointments/booking_link.h"

#include "runtime/text_utils.h"
#include "services/outreach/whatsapp_launcher.h"

#include <QStringList>
#include <optional>

namespace {

bool isMobileLead(QChar c) { return c.unicode() >= u'6' && c.unicode() <= u'9'; }

bool isBlank(QChar c) { return c.isSpace(); }

// The value after `label` when the line starts (after optional white space) with the label,
// matched without regard to case, optional white space and ":" or "-"; none when it does not.
std::optional<QString> labelled(QStringView line, QStringView label)
{
    // For example, "  name - Asha" gives "Asha", while "Names: Asha" gives none because an "s"
    // stands where the separator must be.
    qsizetype i = 0;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    // The length test comes first because sliced must not reach past the end of the line.
    if (line.size() - i < label.size() || line.sliced(i, label.size()).compare(label, Qt::CaseInsensitive) != 0)
        return std::nullopt;
    i += label.size();
    while (i < line.size() && isBlank(line[i]))
        ++i;
    if (i >= line.size() || (line[i] != u':' && line[i] != u'-'))
        return std::nullopt;
    // A label with nothing after it gives an empty text, not none, so the caller still treats the
    // line as a label line.
    return TextUtils::trim(line.sliced(i + 1));
}

// The order must match the fields array in parse, which pairs the two by index.
const QStringList& labels()
{
    static const QStringList list{QStringLiteral("Name"), QStringLiteral("Preferred day"), QStringLiteral("Preferred time")};
    return list;
}

}  // namespace

const QString& BookingLink::clickToChatBase()
{
    static const QString base = QStringLiteral("https://wa.me");
    return base;
}

const QString& BookingLink::requestForm()
{
    static const QString form = QStringLiteral("Appointment request\nName: \nPreferred day: \nPreferred time: ");
    return form;
}

QString BookingLink::linkPhone(const QString& phone)
{
    // Comparing with '0' to '9' drops spaces, "+" and brackets, and also digits of other scripts,
    // which QChar::isDigit would let through.
    QString digits;
    for (const QChar c : phone)
        if (c.unicode() >= u'0' && c.unicode() <= u'9')
            digits += c;
    // "98765 43210" becomes 919876543210, and so does "098765 43210" by the next test. "+91 98765
    // 43210" already has twelve digits and passes through unchanged.
    if (digits.size() == 10 && isMobileLead(digits[0]))
        return QStringLiteral("91") + digits;
    if (digits.size() == 11 && digits[0] == u'0' && isMobileLead(digits[1]))
        return QStringLiteral("91") + digits.sliced(1);
    return digits;
}

QString BookingLink::forClinic(const QString& phone)
{
    const QString digits = linkPhone(phone);
    if (digits.isEmpty())
        return QString();
    // The form holds line breaks and spaces, so it has to be percent-encoded to survive as one
    // query value.
    return clickToChatBase() + u'/' + digits + QStringLiteral("?text=") + WhatsAppLauncher::encodeComponent(requestForm());
}

BookingRequest BookingLink::parse(const QString& pasted)
{
    BookingRequest request;
    const QString text = TextUtils::trim(pasted);
    if (text.isEmpty())
        return request;
    const QStringList lines = text.split(u'\n');
    QString* fields[] = {&request.name, &request.preferredDay, &request.preferredTime};
    bool found[] = {false, false, false};
    QStringList note;
    for (const QString& raw : lines) {
        // A line ending in a carriage return (pasted from Windows) reads as the same line.
        const QString line = raw.endsWith(u'\r') ? raw.chopped(1) : raw;
        bool isLabel = false;
        // "Preferred day" and "Preferred time" share no prefix with "Name", and neither is a
        // prefix of the other, so at most one label matches a line.
        for (int f = 0; f < 3; ++f) {
            if (const auto value = labelled(line, labels()[f])) {
                isLabel = true;
                // The first line with a label fills the field. A repeat is dropped and does not
                // reach the note either: "Name: Asha" followed by "Name: Ravi" gives Asha.
                if (!found[f]) {
                    found[f] = true;
                    *fields[f] = *value;
                }
                break;
            }
        }
        if (isLabel)
            continue;
        // Whatever is neither a label, blank nor the heading becomes part of the note. Skipping
        // the heading means that a form sent back unfilled parses to a request whose isEmpty() is
        // true.
        const QString trimmed = TextUtils::trim(line);
        if (trimmed.isEmpty() || trimmed.toLower() == QLatin1String("appointment request"))
            continue;
        note.append(trimmed);
    }
    request.note = note.join(u' ');
    return request;
}

// Blank names fall back to general words: "Hello there, your appointment at the clinic is booked
// for ...". The slot is inserted exactly as given.
QString BookingLink::confirmation(const QString& clinicName, const QString& patientName, const QString& slot)
{
    const QString patient = TextUtils::trim(patientName);
    const QString clinic = TextUtils::trim(clinicName);
    return QStringLiteral("Hello ") + (patient.isEmpty() ? QStringLiteral("there") : patient)
           + QStringLiteral(", your appointment at ") + (clinic.isEmpty() ? QStringLiteral("the clinic") : clinic)
           + QStringLiteral(" is booked for ") + slot + QStringLiteral(". Please reply here if you need to change it.");
}
