/*
 * Checks how raw CSV cells become patient field values, first one kind of value at a time and then
 * as whole records. The single-value functions return a value, a validity flag and issues with a
 * severity; normalizeRecord runs them through the column mappings and gathers fields and issues
 * into one candidate. Severity carries the outcome: a doubtful phone or age mismatch leaves the
 * row importable, while a bad date, a missing name or a broken mapping blocks it. Dates and ages
 * are measured against a fixed reference instant, so the results do not change with the day of the
 * run.
 */
#include "services/csv_import/patient_csv_normalizer.h"

#include "csv_test_support.h"

#include <gtest/gtest.h>

namespace {

using F = PatientCsvField;
using N = PatientCsvNormalizer;

// Staging started on 11 May 2026 at 11:30 in the clinic (06:00 UTC).
const Instant kReference = Instant::fromUtc(2026, 5, 11, 6, 0, 0);
const QString kM = QStringLiteral("9876543210");
// The single form that the accepted spellings of the Indian number must reach: plus sign, country
// code 91, ten digits.
const QString kPlusM = QStringLiteral("+919876543210");

// Looks at the first issue only and gives an empty string when there is none, so a missing issue
// fails the comparison instead of reading past the end of the list.
QString codeOf(const NormalizedValue& v)
{
    return v.issues.isEmpty() ? QString() : v.issues.first().code;
}

QString messageOf(const NormalizedValue& v)
{
    return v.issues.isEmpty() ? QString() : v.issues.first().message;
}

TEST(PatientCsvNormalizer, Text)
{
    struct Case {
        QString in;
        bool freeText;
        QString out;
    };
    // Without freeText, a run of white space, including line breaks and the no-break space,
    // becomes one space. With it, line breaks survive as "\n" and inner double spaces stay. The
    // ="..." wrapper is removed before the placeholder check, so ="N/A" ends up empty.
    // Placeholders count only as the whole text: "None of these" is kept.
    const std::vector<Case> cases = {
        {QStringLiteral("  Asha \t  Rao\u00A0 "), false, QStringLiteral("Asha Rao")},
        {QStringLiteral("line one\r\nline  two\rthree"), true, QStringLiteral("line one\nline  two\nthree")},
        {QStringLiteral("line one\r\nline two"), false, QStringLiteral("line one line two")},
        {QStringLiteral("=\" 00123 \""), false, QStringLiteral("00123")},
        {QStringLiteral("=\"N/A\""), false, QString()},
        {QStringLiteral(" NULL "), false, QString()},
        {QStringLiteral("--"), false, QString()},
        {QStringLiteral("n.a."), true, QString()},
        {QStringLiteral("None of these"), false, QStringLiteral("None of these")},
        {QStringLiteral("\uFEFFName"), false, QStringLiteral("Name")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(N::normalizeText(c.in, c.freeText), c.out) << c.in.toStdString();
}

TEST(PatientCsvNormalizer, PhonesInIndia)
{
    const QString local = QStringLiteral("The local phone value was preserved because its country code or digit count is uncertain.");
    struct Case {
        QString in;
        bool validInUs;      // with "US", only numbers with "+" or "00" stay valid
        QString preserved;   // what a warning keeps: the text after the spreadsheet clean-ups
    };
    // Several spellings of one number. The scientific form is accepted here because its mantissa
    // has all ten digits: 9.876543210 times 10^9 is exactly 9876543210. The leading "=" and
    // trailing ".0" are removed before anything else, which is why they are also gone from the
    // preserved text.
    const std::vector<Case> cases = {
        {u'=' + kM, false, kM},
        {kM + QStringLiteral(".0"), false, kM},
        {QStringLiteral("098765 43210"), false, QStringLiteral("098765 43210")},
        {QStringLiteral("91 98765 43210"), false, QStringLiteral("91 98765 43210")},
        {QStringLiteral("+91 98765-43210"), true, QString()},
        {QStringLiteral("0091 9876543210"), true, QString()},
        {QStringLiteral("(0) 98765.43210"), false, QStringLiteral("(0) 98765.43210")},
        {QStringLiteral("9.876543210E+09"), false, QStringLiteral("9.876543210E+09")},
    };
    for (const Case& c : cases) {
        const NormalizedValue in = N::normalizePhone(c.in, QStringLiteral("IN"));
        EXPECT_TRUE(in.isValid) << c.in.toStdString();
        EXPECT_EQ(in.value.toString(), kPlusM) << c.in.toStdString();
        // The region is given in lower case with spaces around it and must not fall back to India:
        // a number without an international prefix is then left as written.
        const NormalizedValue us = N::normalizePhone(c.in, QStringLiteral(" us "));
        EXPECT_EQ(us.isValid, c.validInUs) << c.in.toStdString();
        if (c.validInUs) {
            EXPECT_EQ(us.value.toString(), kPlusM);
        } else {
            EXPECT_EQ(messageOf(us), local) << c.in.toStdString();
            EXPECT_EQ(us.value.toString(), c.preserved) << c.in.toStdString();
        }
    }
    // A placeholder means that no phone was given. That is a valid, empty result and not a fault.
    const NormalizedValue empty = N::normalizePhone(QStringLiteral(" null "), QStringLiteral("IN"));
    EXPECT_TRUE(empty.isValid);
    EXPECT_EQ(empty.value.toString(), QString());
}

TEST(PatientCsvNormalizer, PhoneFaults)
{
    const QString precision = QStringLiteral("Excel shortened this number to scientific notation and the missing digits "
                                             "are gone. Re-export the column formatted as text, or correct the number "
                                             "by hand.");
    const QString implausible = QStringLiteral("The phone value was preserved for review because it is not a plausible number.");
    const QString prefix = QStringLiteral("The phone value was preserved because its international prefix is malformed.");
    const QString count = QStringLiteral("The international phone value was preserved because its digit count is invalid.");
    const QString local = QStringLiteral("The local phone value was preserved because its country code or digit count is uncertain.");
    struct Case {
        QString in;
        QString code;
        QString message;
    };
    // 9.87654E+09 stands for ten digits but shows only six, so four are lost. 1.23E+2 is exactly
    // 123: nothing is lost, it is just too short for a phone. A plus sign is accepted only at the
    // start, and the digits after it may not begin with 0.
    const std::vector<Case> cases = {
        {QStringLiteral("9.87654E+09"), QStringLiteral("phone_precision_lost"), precision},
        {QStringLiteral("1.23E+2"), QStringLiteral("invalid_phone"), implausible},
        {QStringLiteral("98765 43210 ext 2"), QStringLiteral("invalid_phone"), implausible},
        {QStringLiteral("98765#43210"), QStringLiteral("invalid_phone"), implausible},
        {QStringLiteral("+91 98765 +43210"), QStringLiteral("invalid_phone"), prefix},
        {QStringLiteral("98765+43210"), QStringLiteral("invalid_phone"), prefix},
        {QStringLiteral("+0 9876543210"), QStringLiteral("invalid_phone"), count},
        {QStringLiteral("+123456"), QStringLiteral("invalid_phone"), count},
        // Seven digits after "+" are refused: the patient store needs at least eight.
        {QStringLiteral("+1234567"), QStringLiteral("invalid_phone"), count},
        {QStringLiteral("+1234567890123456"), QStringLiteral("invalid_phone"), count},
        // Local numbers that are no Indian mobile: a landline with its trunk 0, ten digits
        // beginning 1 to 5, too few digits.
        {QStringLiteral("0112345678"), QStringLiteral("invalid_phone"), local},
        {QStringLiteral("011 2345 6789"), QStringLiteral("invalid_phone"), local},
        {QStringLiteral("1123456789"), QStringLiteral("invalid_phone"), local},
        {QStringLiteral("91 11 2345 6789"), QStringLiteral("invalid_phone"), local},
        {QStringLiteral("12345"), QStringLiteral("invalid_phone"), local},
    };
    for (const Case& c : cases) {
        const NormalizedValue v = N::normalizePhone(c.in, QStringLiteral("IN"));
        EXPECT_FALSE(v.isValid) << c.in.toStdString();
        EXPECT_EQ(codeOf(v), c.code) << c.in.toStdString();
        EXPECT_EQ(messageOf(v), c.message) << c.in.toStdString();
        // A bad phone is only a warning, so it does not block the row, and the text is returned
        // unchanged for someone to correct.
        EXPECT_EQ(v.issues.first().severity, CsvIssueSeverity::warning);
        EXPECT_EQ(v.value.toString(), c.in) << "preserved as written";
    }
    // The two ends of the accepted range for international numbers: 8 digits here and 15 below.
    // The table above refuses 7 and 16.
    EXPECT_EQ(N::normalizePhone(QStringLiteral("+1 2345678"), QStringLiteral("IN")).value.toString(),
              QStringLiteral("+12345678"));
    EXPECT_EQ(N::normalizePhone(QStringLiteral("+123456789012345"), QStringLiteral("IN")).value.toString(),
              QStringLiteral("+123456789012345"));
}

TEST(PatientCsvNormalizer, Dates)
{
    using O = CsvDateOrder;
    // One column holds either the date or the issue code. The two cannot be mistaken for each
    // other, so a valid result where a code was expected fails, and the reverse as well.
    struct Case {
        QString in;
        O order;
        bool confirmed;
        QString expected;  // "yyyy-MM-dd" or an issue code
    };
    // Confirmation is needed only when both orders give a real but different date: 12/05 is
    // ambiguous, 05.05 is not, and 13/05 has one reading whatever the order says. Plain five-digit
    // numbers are spreadsheet day counts from 1899-12-30, so 43831 is 2020-01-01 and 46153 the
    // reference day. 46519, 366 days later, is still read as a date and refused as future; 46520
    // is no longer taken for a date. A two-digit 31 becomes 2031, and 32 becomes 1932.
    const std::vector<Case> cases = {
        {QStringLiteral("12/05/2020"), O::dayMonthYear, false, QStringLiteral("date_order_confirmation_required")},
        {QStringLiteral("12/05/2020"), O::dayMonthYear, true, QStringLiteral("2020-05-12")},
        {QStringLiteral("12/05/2020"), O::monthDayYear, true, QStringLiteral("2020-12-05")},
        {QStringLiteral("05.05.2020"), O::monthDayYear, false, QStringLiteral("2020-05-05")},
        {QStringLiteral("13/05/2020"), O::dayMonthYear, false, QStringLiteral("2020-05-13")},
        {QStringLiteral("13/05/2020"), O::monthDayYear, false, QStringLiteral("2020-05-13")},
        {QStringLiteral("13/05/2020"), O::yearMonthDay, true, QStringLiteral("invalid_date")},
        {QStringLiteral("05/13/2020"), O::dayMonthYear, false, QStringLiteral("2020-05-13")},
        {QStringLiteral("2020/05/13"), O::dayMonthYear, false, QStringLiteral("2020-05-13")},
        {QStringLiteral("2020/05/13"), O::monthDayYear, false, QStringLiteral("2020-05-13")},
        {QStringLiteral("2020/05/13"), O::yearMonthDay, false, QStringLiteral("2020-05-13")},
        {QStringLiteral("31/02/2020"), O::dayMonthYear, true, QStringLiteral("invalid_date")},
        {QStringLiteral("2020-02-30"), O::dayMonthYear, true, QStringLiteral("invalid_date")},
        {QStringLiteral("2020-5-3 10:30"), O::dayMonthYear, false, QStringLiteral("2020-05-03")},
        {QStringLiteral("2020-05-13T10:30:00Z"), O::dayMonthYear, false, QStringLiteral("2020-05-13")},
        {QStringLiteral("43831"), O::dayMonthYear, false, QStringLiteral("2020-01-01")},
        {QStringLiteral("46153"), O::dayMonthYear, false, QStringLiteral("2026-05-11")},
        {QStringLiteral("46519"), O::dayMonthYear, false, QStringLiteral("future_date")},
        {QStringLiteral("46520"), O::dayMonthYear, false, QStringLiteral("invalid_date")},
        {QStringLiteral("4383"), O::dayMonthYear, false, QStringLiteral("invalid_date")},
        {QStringLiteral("5 Jan 1990"), O::monthDayYear, false, QStringLiteral("1990-01-05")},
        {QStringLiteral("Jan 5, 1990"), O::dayMonthYear, false, QStringLiteral("1990-01-05")},
        {QStringLiteral("05-Jan-1990"), O::yearMonthDay, false, QStringLiteral("1990-01-05")},
        {QStringLiteral("5 JANUARY 2031"), O::dayMonthYear, false, QStringLiteral("future_date")},
        // Two-digit years follow the same century rule for month names as for numbers.
        {QStringLiteral("5 Jan 90"), O::dayMonthYear, false, QStringLiteral("1990-01-05")},
        {QStringLiteral("5-Jan-24"), O::dayMonthYear, false, QStringLiteral("2024-01-05")},
        {QStringLiteral("01/02/31"), O::dayMonthYear, true, QStringLiteral("future_date")},
        {QStringLiteral("01/02/32"), O::dayMonthYear, true, QStringLiteral("1932-02-01")},
        {QStringLiteral("11/05/2026"), O::dayMonthYear, true, QStringLiteral("2026-05-11")},
        {QStringLiteral("12/05/2026"), O::dayMonthYear, true, QStringLiteral("future_date")},
        // No date before 1900 is a birth or wedding date the clinic records: a typing slip.
        {QStringLiteral("1/2/123"), O::dayMonthYear, true, QStringLiteral("invalid_date")},
        {QStringLiteral("1800-01-01"), O::dayMonthYear, true, QStringLiteral("invalid_date")},
        {QStringLiteral("1900-01-01"), O::dayMonthYear, true, QStringLiteral("1900-01-01")},
        {QStringLiteral("12th May 1990"), O::dayMonthYear, true, QStringLiteral("invalid_date")},
        {QStringLiteral("yesterday"), O::dayMonthYear, true, QStringLiteral("invalid_date")},
        {QStringLiteral("  "), O::dayMonthYear, true, QString()},
    };
    for (const Case& c : cases) {
        const NormalizedValue v = N::normalizeDate(c.in, c.order, c.confirmed, kReference);
        if (v.isValid) {
            EXPECT_EQ(v.value.toString(), c.expected) << c.in.toStdString();
        } else {
            EXPECT_EQ(codeOf(v), c.expected) << c.in.toStdString();
            // A refused date leaves null and not the original text, and its issue is blocking,
            // unlike that of a refused phone.
            EXPECT_TRUE(v.value.isNull());
            EXPECT_EQ(v.issues.first().severity, CsvIssueSeverity::blocking);
        }
    }
}

TEST(PatientCsvNormalizer, AgesIdsGendersEmailsNames)
{
    for (const QString& in : {QStringLiteral("45"), QStringLiteral("45 yrs"), QStringLiteral("45Y."), QStringLiteral("045")})
        EXPECT_EQ(N::normalizeAge(in).value, JsonValue(45)) << in.toStdString();
    // Months are turned into completed years: 18 months give 1 and 6 months give 0.
    EXPECT_EQ(N::normalizeAge(QStringLiteral("18 months")).value, JsonValue(1));
    EXPECT_EQ(N::normalizeAge(QStringLiteral("6m")).value, JsonValue(0));
    // An age needs plain digits and a known unit. Weeks are not a known unit, a space before the
    // closing dot breaks the match, and 131 is already over the limit.
    for (const QString& in : {QStringLiteral("131"), QStringLiteral("1000"), QStringLiteral("forty"),
                              QStringLiteral("-5"), QStringLiteral("45 y ."), QStringLiteral("12 weeks")}) {
        EXPECT_EQ(codeOf(N::normalizeAge(in)), QStringLiteral("invalid_age")) << in.toStdString();
    }
    // A blank age is null and not 0, since 0 is a real age for an infant.
    const NormalizedValue noAge = N::normalizeAge(QStringLiteral(" "));
    EXPECT_TRUE(noAge.isValid);
    EXPECT_TRUE(noAge.value.isNull());

    // Only the last four digits are kept: 1234 stays as it is, and 123456789012 becomes 9012.
    EXPECT_EQ(N::normalizeNationalId(QStringLiteral("1234")).value.toString(), QStringLiteral("1234"));
    EXPECT_EQ(N::normalizeNationalId(QStringLiteral("123456789012")).value.toString(), QStringLiteral("9012"));
    // The digits get none of the clean-ups used for other text: spaces inside or in front, the
    // ="..." wrapper and a count of five are refused. The value is emptied, so the refused id is
    // not carried on, in contrast to phones.
    for (const QString& in : {QStringLiteral("1234 5678 9012"), QStringLiteral(" 1234"), QStringLiteral("=\"1234\""),
                              QStringLiteral("12345")}) {
        const NormalizedValue v = N::normalizeNationalId(in);
        EXPECT_EQ(codeOf(v), QStringLiteral("national_id_invalid")) << in.toStdString();
        EXPECT_EQ(v.value.toString(), QString());
        EXPECT_FALSE(v.isValid);
    }
    // The placeholder check does ignore the leading space, so this means no id given, without an
    // issue.
    const NormalizedValue na = N::normalizeNationalId(QStringLiteral(" N/A"));
    EXPECT_TRUE(na.isValid);
    EXPECT_TRUE(na.issues.isEmpty());

    struct Gender {
        const char* in;
        const char* out;
    };
    // Labels match whatever their case. "N.A" becomes "Unknown" here, whereas normalizeText turns
    // the same kind of placeholder into empty text.
    for (const Gender g : {Gender{"F", "Female"}, Gender{"Woman", "Female"}, Gender{"GIRL", "Female"},
                           Gender{"Non-Binary", "Non-binary"}, Gender{"N.A", "Unknown"},
                           Gender{"Prefer not to say", "Prefer not to say"}, Gender{"m", "Male"}}) {
        EXPECT_EQ(N::normalizeGender(QString::fromUtf8(g.in)).value.toString(), QString::fromUtf8(g.out)) << g.in;
    }
    const NormalizedValue x = N::normalizeGender(QStringLiteral("X"));
    EXPECT_EQ(codeOf(x), QStringLiteral("unrecognized_gender"));
    EXPECT_EQ(x.value.toString(), QString());  // an unknown label is not imported

    // The spelling is kept, upper case included, in the domain as well as in the local part.
    EXPECT_TRUE(N::normalizeEmail(QStringLiteral("Asha.Rao@Example.IN")).isValid);
    EXPECT_EQ(N::normalizeEmail(QStringLiteral("Asha.Rao@Example.IN")).value.toString(), QStringLiteral("Asha.Rao@Example.IN"));
    // Refused in turn: no domain, a domain without a dot, a space, and a doubled "@".
    for (const QString& in : {QStringLiteral("asha@"), QStringLiteral("a@b"), QStringLiteral("a b@c.in"), QStringLiteral("a@@b.in")})
        EXPECT_EQ(codeOf(N::normalizeEmail(in)), QStringLiteral("invalid_email")) << in.toStdString();

    // Letters of any script make a name. The last one begins with a character outside the basic
    // plane, which QString holds as two UTF-16 units.
    for (const QString& in : {QStringLiteral("राम शर्मा"), QStringLiteral("李小龙"), QStringLiteral("O'Neil"),
                              QStringLiteral("𝒜sha")})
        EXPECT_TRUE(N::normalizePatientName(in).isValid) << in.toStdString();
    // Text made only of punctuation or symbols, or a placeholder, counts as a missing name.
    for (const QString& in : {QStringLiteral("!!!"), QStringLiteral("— …"), QStringLiteral("→ ★"), QStringLiteral("n/a")}) {
        const NormalizedValue v = N::normalizePatientName(in);
        EXPECT_EQ(codeOf(v), QStringLiteral("patient_name_required")) << in.toStdString();
    }
}

// Source indexes count cells from 0. The defaults describe a mapping the user has confirmed;
// composed marks one field joined from several cells.
CsvColumnMapping map(F destination, QList<int> sources, bool confirmed = true, bool composed = false)
{
    CsvColumnMapping m;
    m.destination = destination;
    m.sourceIndexes = std::move(sources);
    m.confirmed = confirmed;
    m.composed = composed;
    return m;
}

// Dates such as 12/05/1990 would need confirmation without dateOrderConfirmed. The order itself is
// left at its default, which the record tests expect to be day first.
PatientCsvNormalizationOptions options()
{
    PatientCsvNormalizationOptions o;
    o.dateOrderConfirmed = true;
    o.referenceDateUtc = kReference;
    return o;
}

// Writes each issue as "code@field", with "-" for an issue about the row as a whole. The list
// keeps its order, so the tests also fix the order in which issues are reported.
QStringList codes(const NormalizedPatientCandidate& c)
{
    QStringList out;
    for (const CsvIssue& i : c.issues)
        out << i.code + u'@' + i.destinationField.value_or(QStringLiteral("-"));
    return out;
}

TEST(PatientCsvNormalizer, RecordAssembly)
{
    const N normalizer;
    const QStringList cells = {QStringLiteral(" Asha "), QStringLiteral("Rao"), QStringLiteral("98765 43210"),
                               QStringLiteral("12/05/1990"), QStringLiteral("37"), QStringLiteral("X"),
                               QStringLiteral("not-a-phone"), QStringLiteral("B+")};
    // An issue that the parser has already found for this row. It is passed in so that the
    // candidate lists it ahead of its own issues.
    const CsvIssue parseRepair{QStringLiteral("missing_trailing_cells"), CsvIssueSeverity::repair, 4, std::nullopt,
                               QStringLiteral("Missing trailing cells were filled with empty values.")};
    PatientCsvNormalizationOptions o = options();
    // Index 99 lies beyond the eight cells and is skipped without an issue, while a mapping to a
    // missing cell is reported. Index 7 becomes a line in the notes.
    o.appendUnknownColumnsToNotes = {{7, QStringLiteral("Blood group")}, {99, QStringLiteral("Gone")}};
    const NormalizedPatientCandidate c = normalizer.normalizeRecord(
        4, cells, {parseRepair},
        {map(F::patientName, {0, 1}, true, true), map(F::mobileNumber, {2}), map(F::dateOfBirth, {3}),
         map(F::age, {4}), map(F::gender, {5}), map(F::contactNumber, {6})},
        o);
    // Keys follow the order of the mappings and are not sorted; the notes come last because no
    // column was mapped to them. An unrecognized gender still leaves its key, with an empty value.
    EXPECT_EQ(c.fields.keys(), (QStringList{"patient_name", "mobile_number", "date_of_birth", "age", "gender",
                                            "patient_notes"}));  // no contact_number: an invalid phone leaves no key
    EXPECT_EQ(c.fields.value(QStringLiteral("patient_name")).toString(), QStringLiteral("Asha Rao"));
    EXPECT_EQ(c.fields.value(QStringLiteral("mobile_number")).toString(), kPlusM);
    EXPECT_EQ(c.fields.value(QStringLiteral("date_of_birth")).toString(), QStringLiteral("1990-05-12"));
    // The birth date 1990-05-12 is one day short of its 36th birthday on the reference date, so
    // the derived age is 35. The supplied 37 is two years off: it is reported and replaced.
    EXPECT_EQ(c.fields.value(QStringLiteral("age")), JsonValue(35));
    EXPECT_EQ(c.fields.value(QStringLiteral("gender")).toString(), QString());
    EXPECT_EQ(c.fields.value(QStringLiteral("patient_notes")).toString(), QStringLiteral("Blood group: B+"));
    // Parser issues come first, then those of the fields in mapping order. The age comparison
    // comes last, as it needs both the age and the birth date.
    EXPECT_EQ(codes(c), (QStringList{"missing_trailing_cells@-", "unrecognized_gender@gender",
                                     "invalid_phone@contact_number", "age_dob_mismatch@age"}));
    for (const CsvIssue& issue : c.issues)
        EXPECT_EQ(issue.record, 4);
    // Four issues, but none of them is blocking, so the row can still be imported.
    EXPECT_TRUE(c.isValid());

    // A supplied age one year off passes silently; the derived age is kept. Without
    // an age column it is added after the mapped fields.
    QStringList off = cells;
    off[4] = QStringLiteral("36");
    EXPECT_TRUE(normalizer.normalizeRecord(1, off, {}, {map(F::patientName, {0}), map(F::dateOfBirth, {3}), map(F::age, {4})}, options())
                    .issues.isEmpty());
    // The age cell holds 37 but is not mapped, so it is neither read nor compared.
    const auto derived = normalizer.normalizeRecord(1, cells, {}, {map(F::dateOfBirth, {3}), map(F::patientName, {0})}, options());
    EXPECT_EQ(derived.fields.keys(), (QStringList{"date_of_birth", "patient_name", "age"}));
}

TEST(PatientCsvNormalizer, MappingProblemsBlockTheRow)
{
    const N normalizer;
    const QStringList cells = {QStringLiteral("Asha"), QStringLiteral("Ravi"), QStringLiteral("!!")};
    // The first mapping to a destination wins and the second is reported. A source index past the
    // last cell and an empty source list give the same issue code.
    const auto dup = normalizer.normalizeRecord(
        2, cells, {}, {map(F::patientName, {0}), map(F::patientName, {1}), map(F::city, {7}), map(F::groups, {})},
        options());
    EXPECT_EQ(dup.fields.value(QStringLiteral("patient_name")).toString(), QStringLiteral("Asha"));
    EXPECT_EQ(codes(dup), (QStringList{"duplicate_destination_mapping@patient_name", "mapping_source_missing@city",
                                       "mapping_source_missing@groups"}));
    EXPECT_TRUE(dup.isBlocking());

    // The value is filled in even though the mapping is unconfirmed; the issue is what marks the
    // row.
    const auto unconfirmed = normalizer.normalizeRecord(2, cells, {}, {map(F::patientName, {0}, false)}, options());
    EXPECT_EQ(unconfirmed.fields.value(QStringLiteral("patient_name")).toString(), QStringLiteral("Asha"));
    EXPECT_EQ(codes(unconfirmed), QStringList{"mapping_unconfirmed@patient_name"});

    // A punctuation-only name is reported once, although both checks refuse it.
    const auto punct = normalizer.normalizeRecord(2, cells, {}, {map(F::patientName, {2})}, options());
    EXPECT_EQ(codes(punct), QStringList{"patient_name_required@patient_name"});
    // The refused name stays in the candidate as written, unlike a refused date.
    EXPECT_EQ(punct.fields.value(QStringLiteral("patient_name")).toString(), QStringLiteral("!!"));
    // Without any name mapping the row is blocked too.
    EXPECT_EQ(codes(normalizer.normalizeRecord(2, cells, {}, {map(F::city, {1})}, options())),
              QStringList{"patient_name_required@patient_name"});
    // A blocked date is stored as null.
    const auto badDate = normalizer.normalizeRecord(2, {QStringLiteral("Asha"), QStringLiteral("31/02/1990")}, {},
                                                    {map(F::patientName, {0}), map(F::dateOfBirth, {1})}, options());
    EXPECT_TRUE(badDate.fields.contains(QStringLiteral("date_of_birth")));
    EXPECT_TRUE(badDate.fields.value(QStringLiteral("date_of_birth")).isNull());
    // No age is derived from a refused date, so the key is missing altogether and not null.
    EXPECT_FALSE(badDate.fields.contains(QStringLiteral("age")));
}

TEST(PatientCsvNormalizer, UnknownColumnsGoToTheNotes)
{
    const N normalizer;
    PatientCsvNormalizationOptions o = options();
    // Columns 2 and 4 share a label, and the empty cell of column 3 adds no line. The mapped note
    // comes first, trimmed, with the labelled lines below it.
    o.appendUnknownColumnsToNotes = {{2, QStringLiteral("Blood group")}, {3, QStringLiteral("Empty")},
                                     {4, QStringLiteral("Blood group")}};
    const auto c = normalizer.normalizeRecord(
        1, {QStringLiteral("Asha"), QStringLiteral(" Allergic to penicillin. "), QStringLiteral("A-"), QString(),
            QStringLiteral("B+")},
        {}, {map(F::patientName, {0}), map(F::patientNotes, {1})}, o);
    // The later entry with the same label replaces the value in place.
    EXPECT_EQ(c.fields.value(QStringLiteral("patient_notes")).toString(),
              QStringLiteral("Allergic to penicillin.\nBlood group: B+"));
    // A blank label leaves nothing to write in front of the value, so the entry is dropped.
    EXPECT_EQ(N::appendUnknownColumnsToNotes(QString(), {{QStringLiteral(" "), QStringLiteral("x")}}), QString());
}

TEST(PatientCsvNormalizer, ParserRecordsAreNumberedFromOne)
{
    // The parser counts records from 0, so index 6 is the seventh record. This overload adds one
    // both to the issue passed in and to the missing-name issue found here; the overload taking a
    // number uses it as given.
    CsvLogicalRecord record{6, {QStringLiteral("")}, {}};
    record.issues.append(CsvIssue{QStringLiteral("control_character_removed"), CsvIssueSeverity::repair, 6,
                                  std::nullopt, QStringLiteral("Unsupported control characters were removed from this row.")});
    const auto c = PatientCsvNormalizer().normalizeRecord(record, {map(F::patientName, {0})}, options());
    ASSERT_EQ(c.issues.size(), 2);
    EXPECT_EQ(c.issues[0].record, 7);
    EXPECT_EQ(c.issues[1].record, 7);
}

}  // namespace
