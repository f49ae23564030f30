/*
 * Checks the wording that replaces stored type codes and file names when patient records are
 * listed or found by a search. documentTitle is driven by a table of type, file name and content;
 * readable is given whole search hits and must rewrite title and subtitle together. The two
 * looksLike checks at the end pin down which texts count as raw names and which are already fit to
 * read.
 */
#include "screens/patient_hub/patient_record_sentences.h"

#include "services/consent/consent_event.h"

#include <gtest/gtest.h>

namespace {

// Goes through ConsentEvent::encode so that the content has the stored form documentTitle must
// parse. The id and patient stay fixed; purpose, grant and detail are what the expected titles
// depend on.
QString consentJson(ConsentPurpose purpose, bool granted, const QString& detail = QString())
{
    ConsentEvent e;
    e.id = QStringLiteral("5b0c1a7e-8e0d-4f51-9a43-1f2e3d4c5b6a");
    e.patientId = QStringLiteral("P1-WHTFGCHG");
    e.purpose = purpose;
    e.granted = granted;
    e.detail = detail;
    return e.encode();
}

}  // namespace

// What each stored document is called on a list: never its file name or stored type.
TEST(PatientRecordSentences, DocumentsAreNamedByWhatTheyAreNotByTheirFiles)
{
    // For a consent entry the content decides the title and the file name plays no part: granted
    // gives "Agreed", not granted gives "Withdrew", and content that cannot be parsed falls back
    // to "Consent entry". Elsewhere a readable name is kept, so "Blood report March.pdf" just
    // loses its extension, while a machine-made name such as "1798741328748.jpg" gives way to the
    // name of the type.
    struct Case {
        const char* type;
        QString fileName;
        QString content;
        QString title;
    } cases[] = {
        {"digital_prescription_v2", QStringLiteral("digital_1798741328748.json"), QString(), QStringLiteral("Digital prescription")},
        {"prescription_pdf", QStringLiteral("Prescription_Asha Rao_311226.pdf"), QString(), QStringLiteral("Printed prescription")},
        {"consent_form", QStringLiteral("CONSENT-FORM-5b0c1a7e.pdf"), QString(), QStringLiteral("Signed consent form")},
        {"consent", QStringLiteral("consent_1798741618907_5b0c1a7e.json"), consentJson(ConsentPurpose::photography, true),
         QStringLiteral("Agreed: Clinical photographs")},
        {"consent", QStringLiteral("consent_1.json"), consentJson(ConsentPurpose::messaging, false),
         QStringLiteral("Withdrew: Reminders and recall messages")},
        {"consent", QStringLiteral("consent_1.json"), consentJson(ConsentPurpose::procedure, true, QStringLiteral("Root canal")),
         QStringLiteral("Agreed: the procedure Root canal")},
        {"consent", QStringLiteral("consent_1.json"), QStringLiteral("not json"), QStringLiteral("Consent entry")},
        {"certificate", QStringLiteral("Medical certificate - 14/03/2028"), QString(),
         QStringLiteral("Medical certificate - 14/03/2028")},
        {"certificate", QStringLiteral("CERT-1798741328748-sick_leave.pdf"), QString(), QStringLiteral("Certificate")},
        {"lab_order", QStringLiteral("Ordered: HbA1c"), QString(), QStringLiteral("Ordered: HbA1c")},
        {"lab_result", QStringLiteral("HbA1c 6.5"), QString(), QStringLiteral("Lab result: HbA1c 6.5")},
        {"condition", QStringLiteral("Type 2 diabetes"), QString(), QStringLiteral("Condition: Type 2 diabetes")},
        {"stock_issue", QStringLiteral("Dispensed"), QString(), QStringLiteral("Medicines dispensed")},
        {"document", QStringLiteral("Blood report March.pdf"), QString(), QStringLiteral("Blood report March")},
        {"document", QStringLiteral("IMG_20281403_104512.jpg"), QString(), QStringLiteral("Clinical document")},
        {"xray", QStringLiteral("1798741328748.jpg"), QString(), QStringLiteral("X-ray")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PatientRecordSentences::documentTitle(QString::fromLatin1(c.type), c.fileName, c.content), c.title)
            << c.type << ' ' << c.fileName.toStdString();
}

// Search and timeline hits: a document's index row holds its file name and stored type; a
// message's holds its stored type.
TEST(PatientRecordSentences, HitsReadAsSentences)
{
    // The hit's fields run entity, id, patient id, title, subtitle and one more text left empty
    // here. For a document the title carries the file name and the subtitle the type code.
    const ClinicalSearchHit rx = PatientRecordSentences::readable(
        {ClinicalSearchEntity::document, QStringLiteral("rx-1"), QStringLiteral("P1"), QStringLiteral("digital_1798741328748.json"),
         QStringLiteral("digital_prescription_v2"), QString()});
    EXPECT_EQ(rx.title, QStringLiteral("Digital prescription"));
    // The type has already become the title, so a subtitle would only repeat it. The lab order
    // below keeps its own title, and its type moves to the subtitle in words.
    EXPECT_EQ(rx.subtitle, QString());
    const ClinicalSearchHit order = PatientRecordSentences::readable(
        {ClinicalSearchEntity::document, QStringLiteral("o-1"), QStringLiteral("P1"), QStringLiteral("Ordered: HbA1c"),
         QStringLiteral("lab_order"), QString()});
    EXPECT_EQ(order.title, QStringLiteral("Ordered: HbA1c"));
    EXPECT_EQ(order.subtitle, QStringLiteral("Lab order"));
    // For a message the code sits in the title and the subtitle is the message text, which must
    // pass through unchanged.
    const ClinicalSearchHit message = PatientRecordSentences::readable(
        {ClinicalSearchEntity::message, QStringLiteral("7"), QStringLiteral("P1"), QStringLiteral("appointment_reminder"),
         QStringLiteral("See you tomorrow"), QString()});
    EXPECT_EQ(message.title, QStringLiteral("Appointment reminder message"));
    EXPECT_EQ(message.subtitle, QStringLiteral("See you tomorrow"));
    const ClinicalSearchHit nameless = PatientRecordSentences::readable(
        {ClinicalSearchEntity::patient, QStringLiteral("P1-WHTFGCHG"), QStringLiteral("P1-WHTFGCHG"), QString(), QString(), QString()});
    // With no name to show, the title falls back to the patient's id and is not left blank.
    EXPECT_EQ(nameless.title, QStringLiteral("P1-WHTFGCHG"));

    for (const char* text : {"digital_1798741328748.json", "IMG_0042.jpg", "a/b.pdf"})
        EXPECT_TRUE(PatientRecordSentences::looksLikeFileName(QString::fromLatin1(text))) << text;
    for (const char* text : {"consent_form", "digital_prescription_v2", "lab_order"})
        EXPECT_TRUE(PatientRecordSentences::looksLikeTypeCode(QString::fromLatin1(text))) << text;
    // Near misses: a dot followed by a space, or slashes inside a date, must not turn a readable
    // text into a file name, and neither check may claim it.
    for (const char* text : {"Ordered: HbA1c", "Medical certificate - 14/03/2028", "Dr. Rao"})
        EXPECT_FALSE(PatientRecordSentences::looksLikeFileName(QString::fromLatin1(text))
                     || PatientRecordSentences::looksLikeTypeCode(QString::fromLatin1(text)))
            << text;
}
