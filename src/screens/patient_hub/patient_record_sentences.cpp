/*
 * Turns stored types, file names and consent entries into wording for lists and search hits.
 * documentKind() maps the type to a phrase, and documentTitle() combines that phrase with the file
 * name or the consent content. readable() applies both to a copy of a search hit. The two
 * looksLike tests decide throughout whether a stored text may be shown as it is. Nothing here
 * keeps state between calls apart from the compiled patterns.
 */
#include "screens/patient_hub/patient_record_sentences.h"

#include "runtime/json_reader.h"
#include "runtime/text_utils.h"
#include "screens/consent/consent_screen.h"
#include "services/consent/consent_event.h"
#include "utils/value_text.h"

#include <QRegularExpression>

namespace {

// A null value becomes an empty string before ValueText sees it, so callers need just the one test
// for "nothing stored".
QString trimmed(const JsonValue& value) { return TextUtils::trim(value.isNull() ? QString() : ValueText::of(value)); }

// The text a person gave the document (a rename, a lab's analyte, a certificate's title), or
// empty when what is stored is a file name or a stored type.
QString spoken(const QString& fileName)
{
    const QString name = TextUtils::trim(fileName);
    if (name.isEmpty() || PatientRecordSentences::looksLikeFileName(name) || PatientRecordSentences::looksLikeTypeCode(name))
        return QString();
    return name;
}

QString consentTitle(const QString& fileContent)
{
    const JsonReader::Result read = JsonReader::read(fileContent.toUtf8());
    // Content that is not valid JSON, is not a consent event or has no purpose ends in the same
    // neutral "Consent entry".
    const std::optional<ConsentEvent> event = read.ok() ? ConsentEvent::tryFromJson(read.value) : std::nullopt;
    if (!event || !event->purpose)
        return QStringLiteral("Consent entry");
    const QString verb = event->granted ? QStringLiteral("Agreed: ") : QStringLiteral("Withdrew: ");
    const QString detail = TextUtils::trim(event->detail);
    // The detail is used for procedures alone: a granted one with detail "Root canal" reads
    // "Agreed: the procedure Root canal". Other purposes, and a procedure without detail, take the
    // consent screen's label.
    if (*event->purpose == ConsentPurpose::procedure && !detail.isEmpty())
        return verb + QStringLiteral("the procedure ") + detail;
    return verb + ConsentScreen::label(*event->purpose);
}

QString messageTitle(const QString& messageType)
{
    QString words = TextUtils::trim(messageType).toLower();
    words.replace(u'_', u' ').replace(u'-', u' ');
    // Collapsing spaces after the replacement makes a type of bare separators, such as "__",
    // empty, so it returns "Message" before the first letter is accessed below. "lab-follow_up"
    // becomes "Lab follow up message", while "auto_message" stays "Auto message".
    words = words.simplified();
    if (words.isEmpty())
        return QStringLiteral("Message");
    words[0] = words[0].toUpper();
    return words.endsWith(QLatin1String("message")) ? words : words + QStringLiteral(" message");
}

}  // namespace

QString PatientRecordSentences::documentKind(const QString& docType)
{
    const QString t = TextUtils::trim(docType).toLower();
    // Matched by prefix so that suffixed types such as "digital_prescription_v2" get the same
    // phrase. The other types are compared whole, which keeps "prescription" apart from
    // "prescription_pdf".
    if (t.startsWith(QLatin1String("digital_prescription")))
        return QStringLiteral("Digital prescription");
    if (t == QLatin1String("prescription_pdf"))
        return QStringLiteral("Printed prescription");
    if (t == QLatin1String("prescription"))
        return QStringLiteral("Prescription photo");
    if (t == QLatin1String("consent"))
        return QStringLiteral("Consent");
    if (t == QLatin1String("consent_form"))
        return QStringLiteral("Signed consent form");
    if (t == QLatin1String("certificate"))
        return QStringLiteral("Certificate");
    if (t == QLatin1String("lab_order"))
        return QStringLiteral("Lab order");
    if (t == QLatin1String("lab_result"))
        return QStringLiteral("Lab result");
    if (t == QLatin1String("condition"))
        return QStringLiteral("Condition");
    if (t == QLatin1String("waitlist"))
        return QStringLiteral("Waitlist");
    if (t == QLatin1String("stock_issue"))
        return QStringLiteral("Medicines dispensed");
    if (t == QLatin1String("xray") || t == QLatin1String("x-ray"))
        return QStringLiteral("X-ray");
    if (t == QLatin1String("report"))
        return QStringLiteral("Report");
    if (t == QLatin1String("photo") || t == QLatin1String("image"))
        return QStringLiteral("Photo");
    return QStringLiteral("Clinical document");
}

QString PatientRecordSentences::documentTitle(const JsonObject& row)
{
    return documentTitle(trimmed(row.value(QStringLiteral("doc_type"))), trimmed(row.value(QStringLiteral("file_name"))),
                         row.value(QStringLiteral("file_content")).isNull() ? QString()
                                                                            : ValueText::of(row.value(QStringLiteral("file_content"))));
}

QString PatientRecordSentences::documentTitle(const QString& docType, const QString& fileName, const QString& fileContent)
{
    const QString t = TextUtils::trim(docType).toLower();
    const QString kind = documentKind(t);
    const QString given = spoken(fileName);
    // A consent title comes from the entry's content; its file name is ignored.
    if (t == QLatin1String("consent"))
        return fileContent.isEmpty() ? kind + QStringLiteral(" entry") : consentTitle(fileContent);
    if (t == QLatin1String("condition"))
        return given.isEmpty() ? kind : kind + QStringLiteral(": ") + given;
    if (t == QLatin1String("lab_result"))
        return given.isEmpty() ? kind : kind + QStringLiteral(": ") + given;
    // For these types the kind is the whole title, even when the row holds a name a person typed.
    if (t == QLatin1String("stock_issue") || t.startsWith(QLatin1String("digital_prescription"))
        || t == QLatin1String("prescription_pdf") || t == QLatin1String("consent_form"))
        return kind;
    if (!given.isEmpty())
        return given;
    // An uploaded file keeps the name it came with, without its extension, when that name says
    // something; a camera's or a program's own numbering does not.
    QString stem = TextUtils::trim(fileName);
    // For example, a report stored as "scans/knee_mri_left.pdf" loses its folder and extension
    // here and, with underscores turned into spaces below, is titled "knee mri left".
    stem = stem.mid(stem.lastIndexOf(u'/') + 1);
    const qsizetype dot = stem.lastIndexOf(u'.');
    if (dot > 0)
        stem = stem.left(dot);
    // The first alternative catches up to six letters followed by numbering, such as "IMG 0042" or
    // "2024-01-15". The second catches identifiers of sixteen or more hexadecimal digits and
    // hyphens.
    static const QRegularExpression numbered(QStringLiteral("^[A-Za-z]{0,6}[-_ ]*[0-9][0-9_ -]*$|^[0-9a-fA-F-]{16,}$"));
    stem.replace(u'_', u' ');
    stem = stem.simplified();
    // A run of eight digits anywhere also rules the name out: "scan 20240115 left" falls back to
    // the kind.
    if (stem.isEmpty() || numbered.match(stem).hasMatch() || looksLikeTypeCode(stem) || stem.contains(QRegularExpression(QStringLiteral("[0-9]{8,}"))))
        return kind;
    return stem;
}

ClinicalSearchHit PatientRecordSentences::readable(const ClinicalSearchHit& hit)
{
    ClinicalSearchHit out = hit;
    switch (hit.entity) {
    case ClinicalSearchEntity::document: {
        // A document's index row holds its file name as the title and its stored type beneath.
        const QString kind = documentKind(hit.subtitle);
        // No content is passed, so a consent document found by search is titled "Consent entry"
        // rather than by its purpose.
        out.title = documentTitle(hit.subtitle, hit.title);
        // A kind equal to the fallback normally means the type was not recognised. The plain type
        // "document" is the exception: it gets the fallback phrase yet counts as known.
        const bool known = kind != documentKind(QString()) || TextUtils::trim(hit.subtitle).toLower() == QLatin1String("document");
        // The kind is left out when the title already opens with it: "Lab result: Haemoglobin" has
        // no subtitle, while a report titled "Knee" keeps "Report".
        if (known)
            out.subtitle = out.title.startsWith(kind) ? QString() : kind;
        else  // a type this device does not know: its words, when it has some
            out.subtitle = looksLikeTypeCode(hit.subtitle) || looksLikeFileName(hit.subtitle) ? QString() : TextUtils::trim(hit.subtitle);
        break;
    }
    case ClinicalSearchEntity::message:
        out.title = messageTitle(hit.title);
        break;
    case ClinicalSearchEntity::patient:
        if (out.title.isEmpty())
            out.title = hit.entityId;  // the chart number, when no name is recorded
        break;
    default:
        // For the remaining entities a stored name or type is blanked, with no substitute wording.
        if (looksLikeFileName(out.title) || looksLikeTypeCode(out.title))
            out.title = QString();
        break;
    }
    return out;
}

bool PatientRecordSentences::looksLikeFileName(const QString& text)
{
    // The dot must be followed by a letter and one to four more letters or digits, so "scan.pdf"
    // matches but a figure such as "3.5" does not.
    static const QRegularExpression extension(QStringLiteral("\\.[A-Za-z][A-Za-z0-9]{1,4}$"));
    const QString t = TextUtils::trim(text);
    // A slash marks a path only when the text has no space, so "left / right knee" still counts as
    // words.
    const bool path = (t.contains(u'/') || t.contains(u'\\')) && !t.contains(u' ');
    return !t.isEmpty() && (extension.match(t).hasMatch() || path);
}

bool PatientRecordSentences::looksLikeTypeCode(const QString& text)
{
    // At least one underscore and lower case throughout are required, so a typed word such as
    // "fever" or "Knee_left" is not taken for a stored type.
    static const QRegularExpression code(QStringLiteral("^[a-z][a-z0-9]*(_[a-z0-9]+)+$"));
    return code.match(TextUtils::trim(text)).hasMatch();
}
