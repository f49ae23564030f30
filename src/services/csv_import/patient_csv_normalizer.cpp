/*
 * Turns the raw cells of one CSV record into patient fields keyed by name, plus a list of issues
 * that are either blocking or warnings. normalizeRecord walks the confirmed column mappings, picks
 * or joins the cells of each, and sends the text through normalizeField to the rule for that
 * destination; nearly all rules start with normalizeText. Each rule answers with a value, a
 * validity flag and its issues, which normalizeRecord stamps with record number and field key.
 * Only after all mappings are done does it check the name, derive the age from the date of birth
 * and append unmapped columns to the notes, since those steps read finished fields. Date rules
 * take the present from the options, not from the clock.
 */
#include "services/csv_import/patient_csv_normalizer.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/csv_import/csv_issue_text.h"
#include "services/csv_import/csv_value_shapes.h"
#include "services/csv_import/patient_csv_schema.h"
#include "utils/clinic_date_utils.h"
#include "utils/clinic_form_utils.h"

#include <QDate>
#include <QHash>
#include <QSet>
#include <optional>

namespace {

// --- issue texts --------------------------------------------------------------------

using S = CsvIssueSeverity;
// Severity decides how an issue is meant to be treated: the blocking ones concern the mapping, the
// name, the age and the dates, while phone, national ID, gender and email problems only warn.
constexpr CsvIssueText kMappingUnconfirmed = {"mapping_unconfirmed", S::blocking,
                                              "Every selected column mapping must be confirmed."};
constexpr CsvIssueText kDuplicateDestination = {"duplicate_destination_mapping", S::blocking,
                                                "More than one mapping targets the same patient destination."};
constexpr CsvIssueText kMappingSourceMissing = {"mapping_source_missing", S::blocking,
                                                "A confirmed mapping refers to a missing source column."};
constexpr CsvIssueText kNameRequired = {"patient_name_required", S::blocking,
                                        "A patient name is required for every imported row."};
constexpr CsvIssueText kInvalidAge = {"invalid_age", S::blocking, "Age must be a whole number from 0 through 130."};
constexpr CsvIssueText kDateOrderRequired = {"date_order_confirmation_required", S::blocking,
                                             "An ambiguous date requires confirmation of the file date order."};
constexpr CsvIssueText kInvalidDate = {"invalid_date", S::blocking,
                                       "The date is impossible or uses an unsupported format."};
constexpr CsvIssueText kFutureDate = {"future_date", S::blocking, "A date of birth cannot be in the future."};
constexpr CsvIssueText kPhonePrecisionLost = {
    "phone_precision_lost", S::warning,
    "Excel shortened this number to scientific notation and the missing digits are gone. Re-export the column "
    "formatted as text, or correct the number by hand."};
// Four different phone texts share the code "invalid_phone". Because addUniqueIssue compares code
// and field, one phone field can carry only one of them per record.
constexpr CsvIssueText kPhoneMalformedPrefix = {
    "invalid_phone", S::warning, "The phone value was preserved because its international prefix is malformed."};
constexpr CsvIssueText kPhoneInternationalCount = {
    "invalid_phone", S::warning, "The international phone value was preserved because its digit count is invalid."};
constexpr CsvIssueText kPhoneLocal = {
    "invalid_phone", S::warning,
    "The local phone value was preserved because its country code or digit count is uncertain."};
constexpr CsvIssueText kPhoneImplausible = {
    "invalid_phone", S::warning, "The phone value was preserved for review because it is not a plausible number."};
constexpr CsvIssueText kNationalIdInvalid = {
    "national_id_invalid", S::warning,
    "The national ID was not imported because it must be blank, four digits, or exactly twelve ASCII digits."};
constexpr CsvIssueText kUnrecognizedGender = {
    "unrecognized_gender", S::warning,
    "The gender label was not imported because it is not recognized."};
constexpr CsvIssueText kInvalidEmail = {"invalid_email", S::warning,
                                        "The email value was not imported because its format is invalid."};
constexpr CsvIssueText kAgeDobMismatch = {"age_dob_mismatch", S::warning,
                                          "The supplied age differs from the date of birth; the derived age will be used."};

// An empty cell is also reported through here, as an empty string or a null, so isValid means
// "nothing to object to" and not "a value is present".
NormalizedValue validValue(JsonValue value)
{
    return NormalizedValue{std::move(value), true, {}};
}

// The caller chooses what survives: the phone rule hands back the text it could not read, the
// national ID, gender and email rules an empty string.
NormalizedValue warningValue(JsonValue preserved, const CsvIssueText& t)
{
    return NormalizedValue{std::move(preserved), false, {t.issue()}};
}

// The value is a JSON null, which lets reconcileAgeAndDateOfBirth tell a refused date from a
// stored one by testing for a string.
NormalizedValue blockingValue(const CsvIssueText& t)
{
    return NormalizedValue{JsonValue(), false, {t.issue()}};
}

// --- small text helpers ----------------------------------------------------------------

bool isWhite(QChar c)
{
    // Trimming and white-space collapsing both go through this one test, so they agree on what
    // counts as white space.
    return TextUtils::isTrimmable(c.unicode());
}

// ASCII only: digits of other scripts do not count, which the arithmetic in readDigits relies on
// when it subtracts the code of '0'.
bool isDigit(QChar c)
{
    return CsvValueShapes::isAsciiDigit(c.unicode());
}

// The texts that mean "no value" ("N/A", "null", "-", ...), compared in lower case.
bool isNullLike(QStringView text)
{
    static const char* const tokens[] = {"null", "undefined", "nan", "n/a", "n.a.", "na",
                                         "none", "nil",       "-",   "--",  "."};
    // Must be at least the length of the longest token. Longer cells are turned away before the
    // lower-case copy is made, which spares an allocation for ordinary text.
    constexpr qsizetype longest = 9;  // "undefined"
    if (text.isEmpty() || text.size() > longest)
        return false;
    const QString lower = text.toString().toLower();
    // The whole text has to match, so "NA" is treated as blank but "Nathan" is kept.
    for (const char* token : tokens) {
        if (lower == QLatin1String(token))
            return true;
    }
    return false;
}

// Reads a run of ASCII digits at i (at most max of them); false when there is none
// or the run is longer than max.
bool readDigits(QStringView t, qsizetype& i, int min, int max, int& value)
{
    // On success i stands on the first unit after the run. On failure it may have moved too, so
    // callers give up on the form and do not read on from i. The callers allow at most four
    // digits, which keeps value far from overflowing.
    const qsizetype start = i;
    value = 0;
    while (i < t.size() && isDigit(t[i])) {
        if (i - start >= max)
            return false;
        value = value * 10 + (t[i].unicode() - u'0');
        ++i;
    }
    return i - start >= min;
}

// An empty range gives false, so callers need no separate check that any digits are there.
bool allDigits(QStringView t, qsizetype from, qsizetype to)
{
    if (from >= to)
        return false;
    for (qsizetype i = from; i < to; ++i) {
        if (!isDigit(t[i]))
            return false;
    }
    return true;
}

// --- dates ----------------------------------------------------------------------------

struct ParsedDate {
    // Empty with needsConfirmation false means the text is no usable date; empty with
    // needsConfirmation true means it could be read in two ways. The two lead to different issues.
    std::optional<QDate> date;
    bool needsConfirmation = false;
};

bool isNumericDateSeparator(QChar c)
{
    return c == u'-' || c == u'/' || c == u'.';
}

// "yyyy-M-d", optionally followed by "T" or a white-space unit and anything else.
std::optional<ParsedDate> parseIsoForm(QStringView t)
{
    // Two kinds of failure are kept apart. nullopt means the text does not have this shape and
    // other readers may try it; a ParsedDate without a date means the shape fits but the day does
    // not exist, as in "2023-02-30", and the search ends there.
    qsizetype i = 0;
    int year = 0;
    int month = 0;
    int day = 0;
    if (!readDigits(t, i, 4, 4, year) || i >= t.size() || t[i] != u'-')
        return std::nullopt;
    ++i;
    if (!readDigits(t, i, 1, 2, month) || i >= t.size() || t[i] != u'-')
        return std::nullopt;
    ++i;
    if (!readDigits(t, i, 1, 2, day))
        return std::nullopt;
    // Stops "1990-05-12abc" from being taken as a date, while "1990-05-12T00:00:00" and
    // "1990-05-12 00:00" pass with the time ignored.
    if (i < t.size() && t[i] != u'T' && !isWhite(t[i]))
        return std::nullopt;
    return ParsedDate{ClinicDateUtils::strictDate(day, month, year), false};
}

std::optional<QDate> parseMonthName(const QString& t, QDate reference)
{
    // The month-name reader needs an ASCII letter; skip it for numeric dates.
    if (std::none_of(t.cbegin(), t.cend(), [](QChar c) { return CsvValueShapes::isAsciiLetter(c.unicode()); }))
        return std::nullopt;
    // The text is tried as written first, and only then with separators turned into spaces, so
    // "12-Jan-1990" gets a second chance as "12 Jan 1990".
    std::optional<QDate> date = ClinicDateUtils::parseMonthNameDate(t);
    if (!date) {
        QString spaced = t;
        spaced.replace(u'-', u' ').replace(u'.', u' ').replace(u'/', u' ');
        date = ClinicDateUtils::parseMonthNameDate(spaced);
    }
    // A month-name date written with a two-digit year ("5 Jan 90") means the same
    // century rule as a numeric date, not the year 90: a date of birth in the first
    // century would become an age of some two thousand years.
    if (date && date->year() < 100)
        return ClinicDateUtils::strictDate(date->day(), date->month(),
                                           ClinicDateUtils::expandTwoDigitYear(date->year(), reference));
    return date;
}

// Tries the forms from the least to the most ambiguous: ISO, month name, five-digit serial, then
// three numbers with separators. The given order and its confirmation matter only for the last
// form. Range checks against 1900 and the present are left to normalizeDateKeepingDay.
ParsedDate parseDateText(const QString& t, CsvDateOrder order, bool confirmed, Instant reference)
{
    if (const std::optional<ParsedDate> iso = parseIsoForm(t))
        return *iso;
    const QDate referenceDay = reference.utcDate();
    if (const std::optional<QDate> named = parseMonthName(t, referenceDay))
        return ParsedDate{named, false};

    // A spreadsheet serial day number.
    if (t.size() == 5 && allDigits(t, 0, 5)) {
        // Day 0 is 30 December 1899, so "45000" becomes 15 March 2023. Five digits cannot overflow
        // the conversion.
        const QDate date = QDate(1899, 12, 30).addDays(t.toInt());
        const Instant midnight = Instant::fromUtc(date.year(), date.month(), date.day());
        // The limit is 366 days after the reference moment. A serial slightly in the future still
        // becomes a date here, so that the caller can report it as a future date; one further
        // ahead is reported as an invalid date.
        if (date.year() < 1900 || midnight > reference.plusSeconds(31'622'400))
            return {};
        return ParsedDate{date, false};
    }

    // a SEP b SEP c with 1-4, 1-2 and 1-4 digits.
    qsizetype i = 0;
    int a = 0;
    int b = 0;
    int c = 0;
    if (!readDigits(t, i, 1, 4, a) || i >= t.size() || !isNumericDateSeparator(t[i]))
        return {};
    // i counts the digits just read, so this asks for exactly four of them. "1990/5/12" and
    // "1990.5.12" are caught here, as the ISO reader accepts only hyphens.
    const bool yearFirst = i == 4;
    ++i;
    if (!readDigits(t, i, 1, 2, b) || i >= t.size() || !isNumericDateSeparator(t[i]))
        return {};
    ++i;
    // The third number must end the text; a trailing time or word makes the whole value
    // unreadable. The two separators are not compared, so "25/12-1990" is accepted.
    if (!readDigits(t, i, 1, 4, c) || i != t.size())
        return {};
    // With the year in front the rest is read as month and day whatever order is configured, and
    // no confirmation is needed.
    if (yearFirst)
        return ParsedDate{ClinicDateUtils::strictDate(c, b, a), false};
    c = ClinicDateUtils::expandTwoDigitYear(c, referenceDay);
    // The file is said to put the year first, but this value does not start with four digits, so
    // no reading of it fits.
    if (order == CsvDateOrder::yearMonthDay)
        return {};
    // "03/04/1990" could be 3 April or 4 March and must wait for confirmation. "05/05/1990" gives
    // the same day both ways, and "25/12/1990" has only one possible month, so neither has to
    // wait.
    if (a <= 12 && b <= 12 && a != b && !confirmed)
        return ParsedDate{std::nullopt, true};
    int day = 0;
    int month = 0;
    // A number above 12 can only be the day, and that outweighs the configured order: "12/25/1990"
    // is 25 December even in a day-first file. When both exceed 12, as in "13/14/1990", the month
    // is 14 and strictDate has no such day to give.
    if (a > 12) {
        day = a;
        month = b;
    } else if (b > 12) {
        day = b;
        month = a;
    } else if (order == CsvDateOrder::dayMonthYear) {
        day = a;
        month = b;
    } else {
        month = a;
        day = b;
    }
    return ParsedDate{ClinicDateUtils::strictDate(day, month, c), false};
}

// Does the work of normalizeDate and can also hand the parsed day back, which spares
// normalizeRecord a second parse. The day is written only after every check has passed, so a
// refused date leaves it untouched. Pass null when the day is not wanted.
NormalizedValue normalizeDateKeepingDay(const QString& value, CsvDateOrder dateOrder, bool dateOrderConfirmed,
                                        Instant referenceDateUtc, std::optional<QDate>* day)
{
    const QString t = PatientCsvNormalizer::normalizeText(value);
    if (t.isEmpty())
        return validValue(QString());
    const ParsedDate parsed = parseDateText(t, dateOrder, dateOrderConfirmed, referenceDateUtc);
    if (parsed.needsConfirmation)
        return blockingValue(kDateOrderRequired);
    if (!parsed.date)
        return blockingValue(kInvalidDate);
    // No living patient was born, nor married, before 1900: an earlier year is a typing slip
    // (1800 for 1980) and would store an age past any the clinic records.
    if (parsed.date->year() < 1900)
        return blockingValue(kInvalidDate);
    // The comparison is by UTC calendar day, and the reference day itself is still accepted, so a
    // child born that day can be imported.
    if (*parsed.date > referenceDateUtc.utcDate())
        return blockingValue(kFutureDate);
    if (day)
        *day = parsed.date;
    return validValue(ClinicDateUtils::storageDate(*parsed.date));
}

// --- phones ---------------------------------------------------------------------------

// "=" then 6 to 15 digits, nothing else.
bool isFormulaDigits(const QString& t)
{
    return t.size() >= 7 && t.size() <= 16 && t[0] == u'=' && allDigits(t, 1, t.size());
}

// 6 to 15 digits, a point and one or more zeros: the length of the digits, or 0.
qsizetype decimalZerosPrefix(const QString& t)
{
    // A missing point gives -1 and fails the lower bound. "9876543210.00" gives 10, while
    // "12345.0" is too short and "9876543210.5" has a digit other than zero, so both give 0.
    const qsizetype point = t.indexOf(u'.');
    if (point < 6 || point > 15 || point + 1 >= t.size() || !allDigits(t, 0, point))
        return 0;
    for (qsizetype i = point + 1; i < t.size(); ++i) {
        if (t[i] != u'0')
            return 0;
    }
    return point;
}

// expanded means the text was rewritten as plain digits; precisionLost means the exponent asks for
// more digits than the mantissa has. unchanged has the scientific shape but fits neither case, and
// the caller then refuses it because of the letter "e".
enum class Scientific { notScientific, expanded, precisionLost, unchanged };

// One digit, a point, mantissa digits, "e" or "E", an optional "+" and one or two
// exponent digits.
Scientific readScientific(QString& text)
{
    const QStringView t(text);  // reads through a view: indexing the QString would copy it
    if (t.size() < 5 || !isDigit(t[0]) || t[1] != u'.')
        return Scientific::notScientific;
    qsizetype i = 2;
    while (i < t.size() && isDigit(t[i]))
        ++i;
    const qsizetype mantissaDigits = i - 2;
    if (mantissaDigits == 0 || i >= t.size() || (t[i] != u'e' && t[i] != u'E'))
        return Scientific::notScientific;
    ++i;
    if (i < t.size() && t[i] == u'+')
        ++i;
    const qsizetype expStart = i;
    if (t.size() - expStart < 1 || t.size() - expStart > 2 || !allDigits(t, expStart, t.size()))
        return Scientific::notScientific;
    // At most two digits reach this conversion, so it cannot overflow.
    const int exponent = t.sliced(expStart).toInt();
    // Exactly as many mantissa digits as the exponent means no digit was dropped: "9.876543210E+9"
    // has nine of them and becomes "9876543210". With "9.87654E+9" only five of nine are left, so
    // the number cannot be restored.
    if (exponent == mantissaDigits && exponent >= 6) {
        // t is a view into text. The new string is finished before it is assigned, and t must not
        // be used after this line.
        text = t.first(1).toString() + t.sliced(2, mantissaDigits).toString();
        return Scientific::expanded;
    }
    if (mantissaDigits < exponent)
        return Scientific::precisionLost;
    return Scientific::unchanged;
}

// The shortest international number the patient store's phone identity accepts.
// Its rule (8 to 15 digits after "+" or "00") is stricter than a bare 7-digit
// minimum, and a number the store refuses would fail the whole commit.
constexpr int kMinInternationalDigits = 8;
constexpr int kMaxInternationalDigits = 15;

// --- names ------------------------------------------------------------------------------

bool containsMeaningfulNameCharacter(const QString& text)
{
    // One ASCII letter or digit is enough, and so is any other non-ASCII unit outside the two
    // skipped ranges, which lets names in other scripts through. ASCII punctuation alone, such as
    // "---", is not a name.
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c < 0x80) {
            if (CsvValueShapes::isAsciiDigit(c) || CsvValueShapes::isAsciiLetter(c))
                return true;
            continue;
        }
        // These ranges hold general punctuation, such as dashes and invisible formatting marks,
        // and arrows, shapes and other symbols.
        if ((c >= 0x2000 && c <= 0x206F) || (c >= 0x2190 && c <= 0x2BFF))
            continue;
        return true;
    }
    return false;
}

// Adds the issue unless one with the same code and destination field is present.
void addUniqueIssue(QList<CsvIssue>& issues, CsvIssue issue)
{
    // The record number is not compared, so the list must belong to a single record. The first
    // issue wins and keeps its text.
    for (const CsvIssue& existing : std::as_const(issues)) {
        if (existing.code == issue.code && existing.destinationField == issue.destinationField)
            return;
    }
    issues.append(std::move(issue));
}

// The rules know neither the record nor the field they work for, so both are filled in here,
// before addUniqueIssue compares the field.
CsvIssue stamped(CsvIssue issue, std::int64_t record, const QString& key)
{
    issue.record = record;
    issue.destinationField = key;
    return issue;
}

// Picks the rule for a destination. birthDay is filled only by the date of birth; the anniversary
// goes through the public normalizeDate, which reports no day, so it cannot be mistaken for the
// birth day.
NormalizedValue normalizeField(const PatientCsvNormalizer& n, PatientCsvField field, const QString& raw,
                               const PatientCsvNormalizationOptions& options, std::optional<QDate>* birthDay)
{
    using F = PatientCsvField;
    switch (field) {
    case F::patientName:
        return n.normalizePatientName(raw);
    case F::mobileNumber:
    case F::contactNumber:
    case F::secondaryMobile:
        return n.normalizePhone(raw, options.defaultCountryIso);
    case F::emailAddress:
        return n.normalizeEmail(raw);
    case F::gender:
        return n.normalizeGender(raw);
    case F::pincode:
        return n.normalizePostalCode(raw);
    case F::nationalId:
        return n.normalizeNationalId(raw);
    case F::dateOfBirth:
        return normalizeDateKeepingDay(raw, options.dateOrder, options.dateOrderConfirmed, options.referenceDateUtc,
                                       birthDay);
    case F::anniversaryDate:
        return n.normalizeDate(raw, options.dateOrder, options.dateOrderConfirmed, options.referenceDateUtc);
    case F::age:
        return n.normalizeAge(raw);
    // These fields may run over several lines, so their line breaks and inner spacing are kept.
    // Fields in the default branch are reduced to one line.
    case F::address:
    case F::remarks:
    case F::diagnosis:
    case F::medicalHistory:
    case F::patientNotes:
        return validValue(PatientCsvNormalizer::normalizeText(raw, true));
    default:
        return validValue(PatientCsvNormalizer::normalizeText(raw));
    }
}

// birthDay is the day the date-of-birth normaliser read, when it stored one: the
// stored text is that day's storage form, which reads back as the same day, so the
// text is not parsed again (a local-time reading per row costs more than the rest of
// the row together).
void reconcileAgeAndDateOfBirth(JsonObject& fields, QList<CsvIssue>& issues, Instant reference,
                                std::int64_t sourceRecord, const std::optional<QDate>& birthDay)
{
    // A supplied age is replaced by the derived one whenever a date of birth was stored, and an
    // age is added if none was mapped. Without a usable date of birth the supplied age stays as it
    // is.
    const QString key = QStringLiteral("age");
    const JsonValue* dob = fields.find(QStringLiteral("date_of_birth"));
    if (!dob || !dob->isString() || dob->stringPtr()->isEmpty())
        return;
    const std::optional<QDate> birth = birthDay ? birthDay : ClinicDateUtils::parseDate(*dob->stringPtr());
    if (!birth)
        return;
    const int derived = ClinicDateUtils::fullYearsBetween(*birth, reference.utcDate());
    if (const JsonValue* supplied = fields.find(key); supplied && supplied->isInteger()) {
        // One year of difference is tolerated, since an age written down before the last birthday
        // is off by one. With a derived age of 42, a supplied 41 passes silently and 40 gives the
        // warning; 42 is stored in both cases.
        const std::int64_t difference = supplied->toInteger() - derived;
        if (difference > 1 || difference < -1)
            addUniqueIssue(issues, stamped(kAgeDobMismatch.issue(), sourceRecord, key));
    }
    fields.insert(key, JsonValue(derived));
}

}  // namespace

// --- public steps ---------------------------------------------------------------------------

QString PatientCsvNormalizer::normalizeText(const QString& value, bool freeText)
{
    // Most cells are already clean: work on views and copy only what changes.
    QString unified;
    // t looks into value or into unified, so unified is declared first and must not change once t
    // points at it.
    QStringView t(value);
    if (t.contains(u'\r')) {
        // Windows line ends are replaced before single carriage returns; the other way round each
        // "\r\n" would become two line breaks.
        unified = value;
        unified.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        unified.replace(u'\r', u'\n');
        t = unified;
    }
    const auto trimmed = [](QStringView v) {
        qsizetype b = 0;
        qsizetype e = v.size();
        while (b < e && isWhite(v[b]))
            ++b;
        while (e > b && isWhite(v[e - 1]))
            --e;
        return v.sliced(b, e - b);
    };
    t = trimmed(t);
    // ="..." is how spreadsheets force a value to be read as text.
    if (t.size() >= 3 && t.startsWith(QLatin1String("=\"")) && t.endsWith(u'"'))
        t = trimmed(t.sliced(2, t.size() - 3));
    // Comes after the spreadsheet wrapper is removed, so that ="N/A" also counts as blank. The
    // wrapper takes three characters: ="0123" leaves 0123 with its leading zero.
    if (t.isEmpty() || isNullLike(t))
        return QString();
    bool collapsed = true;  // every white-space run is already one plain space
    if (!freeText) {
        // Looks for a reason to rebuild the text: white space other than a plain space, or two
        // white-space units in a row. Free text skips this and keeps its inner spacing.
        for (qsizetype i = 0; i < t.size() && collapsed; ++i) {
            if (isWhite(t[i]) && (t[i] != u' ' || (i + 1 < t.size() && isWhite(t[i + 1]))))
                collapsed = false;
        }
    }
    if (freeText || collapsed) {
        // Equal length without line-end changes means nothing was cut, so the original string can
        // be returned and its data shared.
        if (unified.isNull() && t.size() == value.size())
            return value;
        return t.toString();
    }
    QString out;
    out.reserve(t.size());
    bool inWhite = false;
    for (const QChar c : t) {
        if (isWhite(c)) {
            if (!inWhite)
                out.append(u' ');
            inWhite = true;
        } else {
            out.append(c);
            inWhite = false;
        }
    }
    return out;
}

// Accepts a number only if it can be written as "+" and digits; anything else gives a warning with
// the text preserved. Spreadsheet damage is undone first, then characters and plus sign are
// checked, and last the digits are judged as international or local.
NormalizedValue PatientCsvNormalizer::normalizePhone(const QString& value, const QString& defaultCountryIso)
{
    QString t = normalizeText(value);
    if (isFormulaDigits(t))
        t = t.mid(1);
    if (t.isEmpty())
        return validValue(QString());
    if (const qsizetype digits = decimalZerosPrefix(t))
        t.truncate(digits);
    // Every warning preserves the text as it stands here, before any expansion.
    const QString preserved = t;
    // May rewrite t as plain digits. Losing digits is reported separately because no later step
    // could tell such a number from a merely malformed one.
    switch (readScientific(t)) {
    case Scientific::precisionLost:
        return warningValue(preserved, kPhonePrecisionLost);
    case Scientific::notScientific:
    case Scientific::expanded:
    case Scientific::unchanged:
        break;
    }
    for (const QChar ch : std::as_const(t)) {
        const char16_t c = ch.unicode();
        const bool allowed =
            c == u'+' || isDigit(ch) || isWhite(ch) || c == u'(' || c == u')' || c == u'.' || c == u'-';
        if (!allowed || CsvValueShapes::isAsciiLetter(c))
            return warningValue(preserved, kPhoneImplausible);
    }
    // The plus sign is legal only once and only in front, so "(+91) 98765 43210" is refused here.
    const qsizetype plusCount = t.count(u'+');
    if (plusCount > 1 || (plusCount == 1 && !t.startsWith(u'+')))
        return warningValue(preserved, kPhoneMalformedPrefix);
    bool international = t.startsWith(u'+');
    QString digits;
    for (const QChar c : std::as_const(t)) {
        if (isDigit(c))
            digits.append(c);
    }
    // "00" is the dialled form of "+", so "0091 98765 43210" continues as 919876543210. The text
    // is tested and not the collected digits, so the two zeros must stand at the very start.
    if (!international && t.startsWith(QLatin1String("00"))) {
        international = true;
        digits.remove(0, 2);
    }
    // An international number is judged by its length and a first digit other than 0 alone; the
    // mobile rule below is not applied to it, even after +91.
    if (international) {
        if (digits.size() >= kMinInternationalDigits && digits.size() <= kMaxInternationalDigits
            && !digits.startsWith(u'0'))
            return validValue(u'+' + digits);
        return warningValue(preserved, kPhoneInternationalCount);
    }
    if (TextUtils::trim(defaultCountryIso).toUpper() == QLatin1String("IN")) {
        // The ten national digits of an Indian mobile begin with 6 to 9, as the patient store's
        // phone identity reads them; a landline written with its trunk 0 ("0112345678") is no
        // mobile number and must not become one.
        const auto mobile = [](QStringView national) { return national.size() == 10 && national[0] >= u'6' && national[0] <= u'9'; };
        // With "IN", the forms 9876543210, 09876543210 and 919876543210 all end up as
        // +919876543210. With any other country no local form is accepted, and the number falls
        // through to the warning.
        if (digits.size() == 10 && mobile(digits))
            return validValue(QStringLiteral("+91") + digits);
        if (digits.size() == 11 && digits.startsWith(u'0') && mobile(QStringView(digits).right(10)))
            return validValue(QStringLiteral("+91") + digits.right(10));
        if (digits.size() == 12 && digits.startsWith(QLatin1String("91")) && mobile(QStringView(digits).right(10)))
            return validValue(u'+' + digits);
    }
    return warningValue(preserved, kPhoneLocal);
}

NormalizedValue PatientCsvNormalizer::normalizeDate(const QString& value, CsvDateOrder dateOrder,
                                                    bool dateOrderConfirmed, Instant referenceDateUtc)
{
    return normalizeDateKeepingDay(value, dateOrder, dateOrderConfirmed, referenceDateUtc, nullptr);
}

// Gives an integer, or a null for a blank cell, so that reconcileAgeAndDateOfBirth compares only
// ages that were really supplied.
NormalizedValue PatientCsvNormalizer::normalizeAge(const QString& value)
{
    const QString t = normalizeText(value);
    if (t.isEmpty())
        return validValue(JsonValue());
    // Digits, optional white space, a unit, an optional point.
    qsizetype i = 0;
    int number = 0;
    std::optional<int> age;
    // A run of more than three digits fails as a whole, so "1990" in an age column is refused and
    // not cut to 199.
    if (readDigits(t, i, 1, 3, number)) {
        qsizetype j = i;
        while (j < t.size() && isWhite(t[j]))
            ++j;
        // What follows the number must be exactly a known unit. "45 yrs." gives 45, while "4.5"
        // leaves ".5" and is refused.
        QString rest = t.mid(j).toLower();
        if (rest.endsWith(u'.'))
            rest.chop(1);
        static const QSet<QString> yearUnits = {QString(), QStringLiteral("y"), QStringLiteral("yr"),
                                                QStringLiteral("yrs"), QStringLiteral("year"), QStringLiteral("years")};
        static const QSet<QString> monthUnits = {QStringLiteral("m"), QStringLiteral("mo"), QStringLiteral("mos"),
                                                 QStringLiteral("month"), QStringLiteral("months")};
        if (yearUnits.contains(rest))
            age = number;
        else if (monthUnits.contains(rest))
            age = number / 12;
    }
    if (!age || *age < 0 || *age > 130)
        return blockingValue(kInvalidAge);
    return validValue(JsonValue(*age));
}

NormalizedValue PatientCsvNormalizer::normalizeNationalId(const QString& value)
{
    // The trimmed copy only serves to detect a blank cell. The untouched value goes to
    // normalizeStoredNationalId, which holds the actual format rule and signals a refusal by
    // throwing.
    const QString trimmed = TextUtils::trim(value);
    if (trimmed.isEmpty() || isNullLike(trimmed))
        return validValue(QString());
    try {
        return validValue(ClinicFormUtils::normalizeStoredNationalId(value).value_or(QString()));
    } catch (const FormatError&) {
        // The refused text is left out of the result, so a malformed ID does not reach the
        // record's fields.
        return warningValue(QString(), kNationalIdInvalid);
    }
}

NormalizedValue PatientCsvNormalizer::normalizePostalCode(const QString& value)
{
    // Kept as text with no format check, which preserves leading zeros and codes that contain
    // letters.
    return validValue(normalizeText(value));
}

NormalizedValue PatientCsvNormalizer::normalizeGender(const QString& value)
{
    const QString t = normalizeText(value);
    if (t.isEmpty())
        return validValue(QString());
    // Keys must be written in the form normalizedLabel produces, or they will not be found. The
    // table is built once, on the first call that needs it.
    static const QHash<QString, QString> table = {
        {QStringLiteral("m"), QStringLiteral("Male")},
        {QStringLiteral("male"), QStringLiteral("Male")},
        {QStringLiteral("man"), QStringLiteral("Male")},
        {QStringLiteral("boy"), QStringLiteral("Male")},
        {QStringLiteral("f"), QStringLiteral("Female")},
        {QStringLiteral("female"), QStringLiteral("Female")},
        {QStringLiteral("woman"), QStringLiteral("Female")},
        {QStringLiteral("girl"), QStringLiteral("Female")},
        {QStringLiteral("o"), QStringLiteral("Other")},
        {QStringLiteral("other"), QStringLiteral("Other")},
        {QStringLiteral("nb"), QStringLiteral("Non-binary")},
        {QStringLiteral("nonbinary"), QStringLiteral("Non-binary")},
        {QStringLiteral("trans"), QStringLiteral("Transgender")},
        {QStringLiteral("transgender"), QStringLiteral("Transgender")},
        {QStringLiteral("unknown"), QStringLiteral("Unknown")},
        {QStringLiteral("na"), QStringLiteral("Unknown")},
        {QStringLiteral("prefernottosay"), QStringLiteral("Prefer not to say")},
    };
    const auto found = table.constFind(CsvValueShapes::normalizedLabel(TextUtils::trim(t)));
    if (found == table.constEnd())
        return warningValue(QString(), kUnrecognizedGender);
    return validValue(*found);
}

NormalizedValue PatientCsvNormalizer::normalizeEmail(const QString& value)
{
    const QString t = normalizeText(value);
    if (t.isEmpty() || CsvValueShapes::looksLikeEmail(t))
        return validValue(t);
    // Unlike a doubtful phone number, a refused address is replaced by an empty string.
    return warningValue(QString(), kInvalidEmail);
}

NormalizedValue PatientCsvNormalizer::normalizePatientName(const QString& value)
{
    const QString t = normalizeText(value);
    if (!t.isEmpty() && containsMeaningfulNameCharacter(t))
        return validValue(t);
    // Blocking, but the text is kept where blockingValue would drop it, so the rejected name can
    // still be seen in the record's fields.
    return NormalizedValue{t, false, {kNameRequired.issue()}};
}

QString PatientCsvNormalizer::appendUnknownColumnsToNotes(const QString& notes,
                                                          const QList<QPair<QString, QString>>& columns)
{
    // Existing notes come first, then one line per column in the given order, such as "Blood
    // group: O+". A column with a blank label or value adds no line.
    QStringList lines;
    const QString base = normalizeText(notes, true);
    if (!base.isEmpty())
        lines << base;
    for (const auto& [label, raw] : columns) {
        const QString l = normalizeText(label);
        const QString v = normalizeText(raw, true);
        if (!l.isEmpty() && !v.isEmpty())
            lines << l + QStringLiteral(": ") + v;
    }
    return lines.join(u'\n');
}

NormalizedPatientCandidate PatientCsvNormalizer::normalizeRecord(std::int64_t sourceRecord, const QStringList& cells,
                                                                 const QList<CsvIssue>& recordIssues,
                                                                 const QList<CsvColumnMapping>& mappings,
                                                                 const PatientCsvNormalizationOptions& options) const
{
    JsonObject fields;
    // Issues found earlier for this record are kept in front, and addUniqueIssue also compares new
    // ones with them.
    QList<CsvIssue> issues = recordIssues;
    QSet<int> seen;
    std::optional<QDate> birthDay;
    for (const CsvColumnMapping& mapping : mappings) {
        const PatientFieldDefinition& definition = PatientCsvSchema::definitionFor(mapping.destination);
        const QString& key = definition.key;
        // An unconfirmed mapping adds a blocking issue, but its value is still normalised so that
        // the record shows what it would contain.
        if (!mapping.confirmed)
            addUniqueIssue(issues, stamped(kMappingUnconfirmed.issue(), sourceRecord, key));
        const int destination = static_cast<int>(mapping.destination);
        // The first mapping for a destination wins; a later one is reported and its cells are not
        // read.
        if (seen.contains(destination)) {
            addUniqueIssue(issues, stamped(kDuplicateDestination.issue(), sourceRecord, key));
            continue;
        }
        // Marked before the source check, so a mapping whose column is missing still claims its
        // destination and a second one does not step in for it.
        seen.insert(destination);
        bool missing = mapping.sourceIndexes.isEmpty();
        // One index out of range spoils the whole mapping, also in a short row with fewer cells
        // than the header. This check is what makes the cell accesses below valid.
        for (const int index : mapping.sourceIndexes)
            missing = missing || index < 0 || index >= cells.size();
        if (missing) {
            addUniqueIssue(issues, stamped(kMappingSourceMissing.issue(), sourceRecord, key));
            continue;
        }
        QString raw;
        if (mapping.composed) {
            QStringList parts;
            for (const int index : mapping.sourceIndexes) {
                // Each part is cleaned before joining, so blanks and words such as "N/A" vanish:
                // "Asha", "N/A" and "Rao" give "Asha Rao".
                const QString part = normalizeText(cells[index]);
                if (!part.isEmpty())
                    parts << part;
            }
            raw = parts.join(u' ');
        } else {
            raw = cells[mapping.sourceIndexes.first()];
        }
        NormalizedValue result = normalizeField(*this, mapping.destination, raw, options, &birthDay);
        // A refused phone is left out because its value is the preserved raw text, which must not
        // pass for a number. Other kinds are stored even when refused, as their value is then a
        // null, an empty string or the rejected name.
        if (definition.valueKind != PatientValueKind::phone || result.isValid)
            fields.insert(key, result.value);
        for (CsvIssue& issue : result.issues)
            addUniqueIssue(issues, stamped(std::move(issue), sourceRecord, key));
    }

    const QString nameKey = QStringLiteral("patient_name");
    // Also covers a record for which no name column was mapped at all. If the name rule has
    // already complained, addUniqueIssue drops the repeat.
    const QString name = fields.value(nameKey).toString();
    if (name.isEmpty() || !containsMeaningfulNameCharacter(name))
        addUniqueIssue(issues, stamped(kNameRequired.issue(), sourceRecord, nameKey));

    // Has to follow the loop, because the age and date of birth mappings may come in either order.
    reconcileAgeAndDateOfBirth(fields, issues, options.referenceDateUtc, sourceRecord, birthDay);

    if (!options.appendUnknownColumnsToNotes.isEmpty()) {
        QList<QPair<QString, QString>> columns;
        for (const QPair<int, QString>& entry : options.appendUnknownColumnsToNotes) {
            const int index = entry.first;
            const QString& label = entry.second;
            if (index < 0 || index >= cells.size())
                continue;
            // When two columns share a label, the later cell replaces the earlier one but keeps
            // its place, so each label gives at most one line.
            auto existing = std::find_if(columns.begin(), columns.end(),
                                         [&](const QPair<QString, QString>& c) { return c.first == label; });
            if (existing != columns.end())
                existing->second = cells[index];
            else
                columns.append({label, cells[index]});
        }
        const QString notesKey = QStringLiteral("patient_notes");
        // Builds on the notes the loop may have stored, and creates the field if no notes column
        // was mapped.
        fields.insert(notesKey, appendUnknownColumnsToNotes(fields.value(notesKey).toString(), columns));
    }
    return NormalizedPatientCandidate{fields, issues};
}

NormalizedPatientCandidate PatientCsvNormalizer::normalizeRecord(const CsvLogicalRecord& record,
                                                                 const QList<CsvColumnMapping>& mappings,
                                                                 const PatientCsvNormalizationOptions& options) const
{
    // Works on a copy, so the caller's record stays unchanged. The stored index is shifted by one,
    // and the record's own issues get the same number as those added later: index 0 is reported as
    // record 1.
    QList<CsvIssue> issues = record.issues;
    for (CsvIssue& issue : issues)
        issue.record = record.recordIndex + 1;
    return normalizeRecord(record.recordIndex + 1, record.cells, issues, mappings, options);
}
