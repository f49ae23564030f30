/*
 * Checks how CSV columns are matched to patient fields from their headers and from sample values.
 * Each case hands propose a list of headers and optional sample rows, and reads back one proposal
 * per column with destination, confidence, explanation, alternatives and the need for
 * confirmation. A known alias is enough by itself, a similar header or fitting values give a
 * weaker proposal, and two columns claiming one field both need confirmation.
 */
#include "services/csv_import/patient_csv_mapper.h"
#include "services/csv_import/patient_csv_schema.h"

#include "csv_test_support.h"

#include <gtest/gtest.h>

namespace {

using F = PatientCsvField;

// Explanations are compared as whole strings, so a changed wording in the mapper has to be changed
// here too.
const QString kAliasFull = QStringLiteral("The normalized header is a known alias.");
const QString kAliasClose =
    QStringLiteral("The normalized header is a known alias; another column or destination is similarly plausible.");
const QString kUncertain = QStringLiteral("The header and value profile are uncertain; choose a destination before import.");

// Each inner list is one record, with its cells in the order of the headers.
QList<QStringList> rows(std::initializer_list<QStringList> r)
{
    return QList<QStringList>(r);
}

// One column of values, as sample rows.
QList<QStringList> column(const QStringList& values)
{
    QList<QStringList> out;
    for (const QString& v : values)
        out.append(QStringList{v});
    return out;
}

TEST(PatientCsvMapper, FieldTable)
{
    // The count and the loop below keep the enum and the definition table in step: a field added
    // to one without the other fails here, as does a lookup that returns a neighbouring entry.
    ASSERT_EQ(PatientCsvSchema::definitions().size(), 22);
    for (const F f : PatientCsvFields::all)
        EXPECT_EQ(PatientCsvSchema::definitionFor(f).field, f);
    EXPECT_EQ(PatientCsvSchema::definitionFor(F::dateOfBirth).key, QStringLiteral("date_of_birth"));
    EXPECT_TRUE(PatientCsvSchema::definitionFor(F::medicalHistory).acceptsExtraCells);
    EXPECT_FALSE(PatientCsvSchema::definitionFor(F::city).acceptsExtraCells);
    EXPECT_EQ(PatientCsvFields::label(F::mobileNumber), QStringLiteral("Mobile number"));
    EXPECT_EQ(PatientCsvFields::label(F::nationalId), QStringLiteral("National id"));
    EXPECT_EQ(PatientCsvFields::label(F::age), QStringLiteral("Age"));
}

TEST(PatientCsvMapper, KnownAliasIsProposedWithoutConfirmation)
{
    // The alias match ignores case and punctuation, while the proposal keeps the header as the
    // file spelled it. The phone samples use two notations, with and without the country code, and
    // still support the same field.
    const auto p = PatientCsvMapper().propose({QStringLiteral("Mobile No."), QStringLiteral("Full Name")},
                                              rows({{"98765 43210", "Asha Rao"}, {"+91 98765 43211", "Ravi Kumar"}}));
    ASSERT_EQ(p.size(), 2);
    EXPECT_EQ(p[0].destination, F::mobileNumber);
    EXPECT_GE(p[0].confidence, 0.96);
    EXPECT_FALSE(p[0].requiresConfirmation);
    EXPECT_EQ(p[0].explanation, kAliasFull);
    EXPECT_EQ(p[0].header, QStringLiteral("Mobile No."));
    EXPECT_EQ(p[1].destination, F::patientName);
    EXPECT_DOUBLE_EQ(p[1].confidence, 1.0);
    EXPECT_FALSE(p[1].requiresConfirmation);
}

TEST(PatientCsvMapper, ContestedFieldNeedsConfirmation)
{
    // Both headers are aliases of the same field. Neither column wins: each keeps the destination
    // but loses its automatic acceptance. No sample rows are needed for this.
    const auto p = PatientCsvMapper().propose({QStringLiteral("Phone"), QStringLiteral("Mobile")}, {});
    for (const CsvMappingProposal& proposal : p) {
        EXPECT_EQ(proposal.destination, F::mobileNumber);
        EXPECT_TRUE(proposal.requiresConfirmation);
        EXPECT_EQ(proposal.explanation, kAliasClose);
    }
}

TEST(PatientCsvMapper, NameParts)
{
    const auto p = PatientCsvMapper().propose({QStringLiteral("First Name"), QStringLiteral("SURNAME")}, {});
    for (const CsvMappingProposal& proposal : p) {
        // A single name part is not a patient name, so the destination stays empty and the name is
        // offered as the alternative, although the confidence is 0.9.
        EXPECT_FALSE(proposal.destination);
        EXPECT_DOUBLE_EQ(proposal.confidence, 0.9);
        EXPECT_TRUE(proposal.requiresConfirmation);
        EXPECT_EQ(proposal.alternatives, QList<F>{F::patientName});
        EXPECT_EQ(proposal.explanation,
                  QStringLiteral("The header is a name component and can be combined into the patient name."));
    }
}

TEST(PatientCsvMapper, ValuesAloneGiveAtMostACloseProposal)
{
    // The header says nothing, and ten-digit values suit four fields equally well. The patient
    // number is put first, the three phone fields follow as alternatives, and 0.72 remains too
    // weak to skip confirmation.
    const auto p = PatientCsvMapper().propose({QStringLiteral("Column 3")},
                                              column({"9876543210", "9123456789", "8000000001"}));
    ASSERT_EQ(p.size(), 1);
    EXPECT_EQ(p[0].destination, F::patientNumber);
    EXPECT_DOUBLE_EQ(p[0].confidence, 0.72);
    EXPECT_TRUE(p[0].requiresConfirmation);
    EXPECT_EQ(p[0].alternatives, (QList<F>{F::mobileNumber, F::contactNumber, F::secondaryMobile}));
    EXPECT_EQ(p[0].explanation, QStringLiteral("The header and non-identifying value profile suggest this field; "
                                               "another column or destination is similarly plausible."));
}

TEST(PatientCsvMapper, UncertainColumnHasNoDestination)
{
    // The samples are a short number, a word and two very long digit runs, so no single kind of
    // value covers more than half of the column. The best guess stays under 0.7 and no destination
    // is given.
    const auto p = PatientCsvMapper().propose({QStringLiteral("Misc")},
                                              column({"42", "Pune", QString(90, u'9'), QString(95, u'8')}));
    ASSERT_EQ(p.size(), 1);
    EXPECT_FALSE(p[0].destination);
    EXPECT_LT(p[0].confidence, 0.7);
    EXPECT_TRUE(p[0].requiresConfirmation);
    EXPECT_EQ(p[0].explanation, kUncertain);
    EXPECT_TRUE(PatientCsvMapper().propose({}, {}).isEmpty());
}

TEST(PatientCsvMapper, ShortAndFreeTextShares)
{
    // 80 digits are a short text (the first short-text field, locality, wins the
    // tie); 81 make a free text (address); a value with a line feed is both, and
    // address comes first in the table.
    const auto shortText = PatientCsvMapper().propose({QStringLiteral("Column 1")}, column({QString(80, u'7')}));
    EXPECT_EQ(shortText[0].destination, F::locality);
    const auto freeText = PatientCsvMapper().propose({QStringLiteral("Column 1")}, column({QString(81, u'7')}));
    EXPECT_EQ(freeText[0].destination, F::address);
    const auto both = PatientCsvMapper().propose({QStringLiteral("Column 1")}, column({QStringLiteral("1\n2")}));
    EXPECT_EQ(both[0].destination, F::address);
    EXPECT_EQ(both[0].alternatives.first(), F::locality);
}

TEST(PatientCsvMapper, CloseHeaderNames)
{
    // "Pin Code No" contains the alias "pincode": 0.82 from the name, plus the values.
    const auto p = PatientCsvMapper().propose({QStringLiteral("Pin Code No"), QStringLiteral("Emal")},
                                              rows({{"411001", "asha@example.in"}, {"110 001", "ravi@example.in"}}));
    EXPECT_EQ(p[0].destination, F::pincode);
    // The name match weighs 0.85 and a full value match adds 0.15: 0.697 + 0.15 = 0.847. Both
    // samples count as pin codes, the one with the space included. A contained alias still needs
    // confirmation, unlike an exact one.
    EXPECT_NEAR(p[0].confidence, 0.85 * 0.82 + 0.15, 1e-9);
    EXPECT_TRUE(p[0].requiresConfirmation);
    EXPECT_EQ(p[0].explanation, QStringLiteral("The header and non-identifying value profile suggest this field."));
    // "emal" is one edit from "email" (similarity 0.8: a 0.7 name match). E-mail
    // values alone would tie with person names (they read as one word of letters).
    EXPECT_EQ(p[1].destination, F::emailAddress);
    // One edit over five letters gives 1 - 1/5 = 0.8 similarity, and the total is 0.595 + 0.15 =
    // 0.745.
    EXPECT_NEAR(p[1].confidence, 0.85 * 0.7 + 0.15, 1e-9);
}

}  // namespace
