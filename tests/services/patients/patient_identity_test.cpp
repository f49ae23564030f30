/*
 * Pins the text rules for patient numbers, from loosely typed spellings to the tagged form such as
 * P42-ABCDEFGH, and the row lookup built on them. PatientNumber normalises and parses,
 * PatientIdentity composes and splits tagged numbers, and PatientIdentityQueries turns one
 * spelling into the aliases under which rows are found. Only the last test opens a database; the
 * others work on values in memory.
 */
#include "runtime/argument_error.h"
#include "services/patient_number.h"
#include "services/patients/patient_identity.h"
#include "services/patients/patient_identity_queries.h"
#include "services/sync/sync_db_fixture.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/thrown_message.h"

#include <QTemporaryDir>

#include <QSet>
#include <gtest/gtest.h>

namespace {

TEST(PatientNumberText, CanonicalAliasesAndSequence)
{
    EXPECT_EQ(PatientNumber::canonical(QStringLiteral("  p12 ")), QStringLiteral("P12"));
    EXPECT_EQ(PatientNumber::canonical(QStringLiteral("12")), QStringLiteral("P12"));
    EXPECT_EQ(PatientNumber::canonical(QStringLiteral("PAT-7")), QStringLiteral("PAT-7"));
    EXPECT_EQ(PatientNumber::canonical(QStringLiteral("   ")), QString());
    // Leading zeros survive, so p0012 yields P0012 and 0012 but not P12. A tagged number has no
    // bare alias.
    EXPECT_EQ(PatientNumber::identifierAliases(QStringLiteral("p0012")), (QStringList{"P0012", "0012"}));
    EXPECT_EQ(PatientNumber::identifierAliases(QStringLiteral("P12-ABCDEFGH")), (QStringList{"P12-ABCDEFGH"}));

    // Zero means that no usable sequence was found. Twelve digits are accepted and thirteen give
    // 0; the P is optional, and a tag after the dash is ignored.
    const struct {
        const char* input;
        std::int64_t sequence;
    } cases[] = {
        {"P0007", 7}, {"P", 0}, {"PX", 0}, {"P1234567890123", 0}, {"P999999999999", 999'999'999'999},
        {"P12-ABCDEFGH", 12}, {"P 42", 42}, {"P000", 0}, {"", 0}, {"0042", 42},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PatientNumber::sequenceValue(QString::fromLatin1(c.input)), c.sequence) << c.input;

    EXPECT_EQ(PatientNumber::readMaxSequence(JsonValue(41LL)), 41);
    // The fraction is cut off, not rounded. Text that is no number reads as 0, and so does null,
    // which is what SQL MAX returns over no rows.
    EXPECT_EQ(PatientNumber::readMaxSequence(JsonValue(41.9)), 41);
    EXPECT_EQ(PatientNumber::readMaxSequence(JsonValue(QStringLiteral("17"))), 17);
    EXPECT_EQ(PatientNumber::readMaxSequence(JsonValue(QStringLiteral("x"))), 0);
    EXPECT_EQ(PatientNumber::readMaxSequence(JsonValue()), 0);
}

TEST(PatientIdentityText, TaggedNumbers)
{
    const QString tag = QStringLiteral("ABCDEFGH");
    EXPECT_EQ(PatientIdentity::compose(42, tag), QStringLiteral("P42-ABCDEFGH"));
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { PatientIdentity::compose(0, tag); }), QStringLiteral("Must be 1..9999999999."));
    // The largest sequence has ten digits, so 10000000000 is the first value above the range.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { PatientIdentity::compose(10'000'000'000, tag); }), QStringLiteral("Must be 1..9999999999."));
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { PatientIdentity::compose(0, QStringLiteral("abcdefgh")); }),
              QStringLiteral("Must be 1..9999999999."));  // the sequence is tested first
    // A tag is exactly eight characters, in upper case, without I, L, O or U. The last two entries
    // have seven and nine characters.
    for (const char* bad : {"abcdefgh", "ABCDEFGI", "ABCDEFGL", "ABCDEFGO", "ABCDEFGU", "ABCDEFG", "ABCDEFGHJ"})
        EXPECT_EQ(thrownMessage<ArgumentError>([&] { PatientIdentity::compose(1, QString::fromLatin1(bad)); }),
                  QStringLiteral("Outside the tag domain."))
            << bad;

    const QString padded = QStringLiteral("P0000000001-ABCDEFGH");
    EXPECT_EQ(PatientIdentity::sequenceOf(padded), 1);
    EXPECT_EQ(PatientIdentity::displayOf(padded), QStringLiteral("P1"));
    EXPECT_EQ(PatientIdentity::tagOf(padded), tag);
    // None of these parses as tagged: eleven digits, a lower-case p, no tag, a lower-case tag.
    // Display then returns the text unchanged instead of failing.
    for (const char* untagged : {"P12345678901-ABCDEFGH", "p1-ABCDEFGH", "P123", "P1-abcdefgh"}) {
        const QString n = QString::fromLatin1(untagged);
        EXPECT_EQ(PatientIdentity::displayOf(n), n);
        EXPECT_FALSE(PatientIdentity::tagOf(n).has_value());
    }

    QSet<QString> tags;
    for (int i = 0; i < 64; ++i) {
        const QString t = PatientIdentity::drawTag();
        EXPECT_TRUE(PatientIdentity::isValidTag(t)) << t.toStdString();
        tags.insert(t);
    }
    // Draws are random, so up to three repeats among the 64 are tolerated, while a generator stuck
    // on a few values still fails.
    EXPECT_GT(tags.size(), 60);
}

TEST(PatientIdentityText, CanonicalNumberAndAliasesOfWrites)
{
    EXPECT_EQ(PatientIdentityQueries::canonicalPatientNumber(QStringLiteral(" x9 ")), QStringLiteral("PX9"));
    // Caught by hand because the argument name is checked too, and thrownMessage is used here for
    // message text only.
    try {
        PatientIdentityQueries::canonicalPatientNumber(QStringLiteral("  "));
        FAIL();
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.name(), QStringLiteral("patientNumber"));
        EXPECT_EQ(e.message(), QStringLiteral("A nonempty canonical ID is required."));
    }
    // Both spellings give the same list with the bare form first, whereas identifierAliases puts
    // the P form first.
    EXPECT_EQ(PatientIdentityQueries::patientIdentityAliases(QStringLiteral("p123")).aliases, (QStringList{"123", "P123"}));
    EXPECT_EQ(PatientIdentityQueries::patientIdentityAliases(QStringLiteral("123")).aliases, (QStringList{"123", "P123"}));
    EXPECT_EQ(PatientIdentityQueries::patientIdentityAliases(QStringLiteral("P12-ABCDEFGH")).aliases,
              (QStringList{"P12-ABCDEFGH"}));
    EXPECT_EQ(PatientIdentityQueries::patientIdentityAliases(QStringLiteral("abc")).aliases, (QStringList{"ABC", "PABC"}));
    try {
        PatientIdentityQueries::patientIdentityAliases(QString());
        FAIL();
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.name(), QStringLiteral("patientId"));
    }
}

// Every stored spelling of a number is found, in row order, whatever spelling is asked for.
TEST(PatientIdentityRows, EveryAliasInRowOrder)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    auto db = syncdb::openClinic(factory, dir.filePath(QStringLiteral("clinic_local.db")), QStringLiteral("clinic-a"));
    // Insertion order sets the expected row order. P120 and the tagged P12 are near misses that a
    // prefix match on P12 would wrongly return.
    for (const char* number : {"P12", "p44", " 12 ", "P120", "P12-ABCDEFGH", "44"})
        db->execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name) VALUES (?, 'x')"),
                    {QString::fromLatin1(number)});
    const auto numbers = [&](const QString& asked) {
        QStringList out;
        for (const auto& row : PatientIdentityQueries::rowsForIdentity(*db, asked))
            out.append(row.value(QStringLiteral("patient_number")).toText());
        return out;
    };
    EXPECT_EQ(numbers(QStringLiteral("12")), (QStringList{"P12", " 12 "}));
    EXPECT_EQ(numbers(QStringLiteral("p12")), (QStringList{"P12", " 12 "}));
    EXPECT_EQ(numbers(QStringLiteral("P44")), (QStringList{"p44", "44"}));
    // A tagged number is matched regardless of case but only as a whole: the plain P12 row is not
    // returned.
    EXPECT_EQ(numbers(QStringLiteral("P12-abcdefgh")), (QStringList{"P12-ABCDEFGH"}));
    EXPECT_TRUE(numbers(QStringLiteral("P7")).isEmpty());
}

}  // namespace
