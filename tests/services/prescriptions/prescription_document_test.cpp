// The prescription JSON text, its trusted catalogue link and the document row.

#include "runtime/json_writer.h"
#include "services/prescriptions/medicine_item.h"
#include "services/prescriptions/prescription_document.h"

#include <gtest/gtest.h>

namespace {

// Gives name and selectedName the same text, the state in which the catalogue link holds. A test
// that wants a broken link then changes name alone.
MedicineItem picked(const QString& name, std::optional<QString> composition, std::optional<QString> id)
{
    MedicineItem item;
    item.name = name;
    item.selectedName = name;
    item.composition = std::move(composition);
    item.drugId = std::move(id);
    return item;
}

TEST(PrescriptionDocument, GoldenTextFromTheScreenAndFromAVisitNote)
{
    PrescriptionDocument::Draft draft;
    draft.patientId = QStringLiteral("P0042");
    draft.patientName = QStringLiteral("Asha Rao");
    draft.complaint = QStringLiteral("  Fever  ");
    MedicineItem para = picked(QStringLiteral("Paracip"), QStringLiteral("Paracetamol (500mg)"), QStringLiteral("17"));
    // Pads name but leaves selectedName as "Paracip". The golden text still carries composition
    // and drug_id, so the two names are compared without their outer spaces, and the name is
    // written trimmed.
    para.name = QStringLiteral(" Paracip ");
    para.dosage = QStringLiteral(" 1-0-1 ");
    para.duration = QStringLiteral("5 days");
    MedicineItem blank;
    blank.dosage = QStringLiteral("1-1-1");  // no name: left out
    MedicineItem typed;
    typed.name = QStringLiteral("ORS");
    // Three rows go in and two come out: blank has a dosage but no name and is dropped. ORS was
    // never picked, so its entry ends at instructions, with no composition or drug_id key.
    draft.medicines = {para, blank, typed};
    // The 120 milliseconds and 7 microseconds become the fraction .120007 in the document's date,
    // so both parts must keep their leading zeros.
    const ClinicDateTime now = ClinicDateTime::local(2026, 3, 5, 14, 3, 9, 120, 7);
    const JsonObject data = PrescriptionDocument::build(draft, now);
    EXPECT_EQ(PrescriptionDocument::encode(data),
              QStringLiteral("{\"date\":\"2026-03-05T14:03:09.120007\",\"patient_id\":\"P0042\",\"patient_name\":\"Asha Rao\","
                             "\"complaint\":\"Fever\",\"diagnosis\":\"\",\"notes\":\"\",\"medicines\":[{\"name\":\"Paracip\","
                             "\"dosage\":\"1-0-1\",\"duration\":\"5 days\",\"instructions\":\"\",\"composition\":"
                             "\"Paracetamol (500mg)\",\"drug_id\":\"17\"},{\"name\":\"ORS\",\"dosage\":\"\",\"duration\":\"\","
                             "\"instructions\":\"\"}]}"));
    // Until here the mode was unset and the golden text had no consultation_mode key at all.
    // Setting it adds the key between patient_name and complaint; the key list is compared in
    // order, so its position counts too.
    draft.mode = ConsultationMode::inPerson;
    EXPECT_EQ(PrescriptionDocument::build(draft, now).keys(),
              (QStringList{"date", "patient_id", "patient_name", "consultation_mode", "complaint", "diagnosis", "notes",
                           "medicines"}));
    EXPECT_EQ(PrescriptionDocument::build(draft, now).value(QStringLiteral("consultation_mode")).toString(),
              QStringLiteral("in_person"));

    const PrescriptionDocument::Row row = PrescriptionDocument::row(draft, data, now);
    EXPECT_EQ(row.docType, QStringLiteral("digital_prescription_v2"));
    EXPECT_EQ(row.filePath, QStringLiteral("text_payload"));
    // The file name takes its number from the same instant as the document, in whole milliseconds,
    // so the 7 microseconds do not show in it.
    EXPECT_EQ(row.fileName, QStringLiteral("digital_%1.json").arg(now.instant().millis()));
    // The tags take the complaint as typed, unlike the document, which trims it. Its two spaces on
    // each side plus one separator make three before and three after "Fever".
    EXPECT_EQ(row.searchTags, QStringLiteral("digital prescription v2 text   Fever   "));
    EXPECT_EQ(row.id.size(), 36);
}

TEST(PrescriptionDocument, TheCatalogueLinkHoldsOnlyWhileTheNameIsThePickedOne)
{
    MedicineItem item = picked(QStringLiteral("Paracetamol 500"), QStringLiteral("Paracetamol (500mg)"), QStringLiteral("9"));
    EXPECT_EQ(item.trustedDrugId(), QStringLiteral("9"));
    // Only name changes; selectedName, composition and drugId keep their values. The link is
    // worked out on each call, so both trusted getters turn empty and the entry drops the id.
    item.name = QStringLiteral("Paracetamol 650");
    EXPECT_FALSE(item.trustedComposition());
    EXPECT_FALSE(item.trustedDrugId());
    EXPECT_FALSE(item.toEntry().contains(QStringLiteral("drug_id")));
    // Going back to the picked name, even padded, restores the link, which shows that the edit
    // above did not erase the stored composition.
    item.name = QStringLiteral("  Paracetamol 500 ");
    EXPECT_EQ(item.trustedComposition(), QStringLiteral("Paracetamol (500mg)"));

    // A composition of spaces counts as none, and the drug id falls with it although the name
    // matches and the id is filled.
    EXPECT_FALSE(picked(QStringLiteral("X"), QStringLiteral("   "), QStringLiteral("3")).trustedDrugId());
    // A typed name the catalogue kept as a custom entry carries no composition.
    EXPECT_FALSE(picked(QStringLiteral("Syrup Z"), QStringLiteral("Custom"), QStringLiteral("3")).trustedComposition());
    // The four keys are name, dosage, duration and instructions. Untrusted values are left out of
    // the entry, not written as empty strings.
    EXPECT_EQ(picked(QStringLiteral("Syrup Z"), QStringLiteral("Custom"), QStringLiteral("3")).toEntry().keys().size(), 4);
    EXPECT_FALSE(picked(QStringLiteral("X"), std::nullopt, QStringLiteral("3")).toEntry().contains(QStringLiteral("drug_id")));
    // The reverse case: the composition is good, but an id of spaces is no id.
    EXPECT_FALSE(picked(QStringLiteral("X"), QStringLiteral("Y"), QStringLiteral(" ")).trustedDrugId());

    // Loaded back: a stored composition links again; a drug id without one is lost on the next save.
    const MedicineItem linked = MedicineItem::fromMap(
        JsonObject{{"name", "Dolo"}, {"dosage", 2}, {"composition", "Paracetamol (650mg)"}, {"drug_id", "4"}});
    // The stored dosage is the number 2, and loading turns it into text.
    EXPECT_EQ(linked.dosage, QStringLiteral("2"));
    EXPECT_EQ(linked.trustedDrugId(), QStringLiteral("4"));
    const MedicineItem unlinked = MedicineItem::fromMap(JsonObject{{"name", "Dolo"}, {"drug_id", "4"}});
    // With no composition, loading leaves selectedName unset. The id "4" then has no picked name
    // to match, so toEntry writes only the four plain keys.
    EXPECT_FALSE(unlinked.selectedName);
    EXPECT_EQ(unlinked.toEntry().keys(), (QStringList{"name", "dosage", "duration", "instructions"}));
}

}  // namespace
