/*
 * Checks how a partial patient row is normalised and which values are refused. Each test goes
 * through run, which supplies a settable clock, the sync flag and a mapper that strips a root
 * folder from paths. The clock decides ages and which birth dates lie in the future. The sync flag
 * is set in one case only, where an unusable photo path is cleared instead of raising an error.
 */
#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "services/compression_engine.h"
#include "services/patients/patient_mutation_normalizer.h"
#include "support/settable_clock.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {

class Normalizer : public ::testing::Test {
protected:
    SyncStoredRow run(SyncStoredRow in, bool fromSync = false)
    {
        PatientMutationNormalizer::Options o;
        // The options hold a pointer to the fixture's clock, so a clock.set between two runs
        // changes the age computed by the next one.
        o.clock = &clock;
        o.fromSync = fromSync;
        o.toRelativePath = [](const QString& p) {
            // The root text is 11 characters long, so mid(11) leaves the relative part. A path
            // elsewhere is returned as it came and stays absolute.
            return p.startsWith(QStringLiteral("/data/root/")) ? p.mid(11) : p;
        };
        return PatientMutationNormalizer::normalize(in, o);
    }
    static QString text(const SyncStoredRow& r, const char* key) { return r.value(QString::fromLatin1(key)).json().toString(); }

    // Noon on the day before the 31 January birthday used below, well away from a change of date.
    SettableClock clock{ClinicDateTime::local(2025, 1, 30, 12).instant()};
};

TEST_F(Normalizer, PhonesNationalIdAndTexts)
{
    const SyncStoredRow out = run({{"mobile_number", QStringLiteral("98765 43210")},
                                   {"secondary_mobile", QStringLiteral("  ")},
                                   {"national_id", QStringLiteral("123456789012")},
                                   {"address", JsonValue()},
                                   {"remarks", QStringLiteral("knee pain")},
                                   {"patient_number", QStringLiteral(" p7 ")}});
    // The space is removed and 91 is put before the ten digits.
    EXPECT_EQ(text(out, "mobile_number"), QStringLiteral("919876543210"));
    EXPECT_EQ(text(out, "secondary_mobile"), QString());
    // Twelve digits are cut to the last four, and the replacement flag is written as 0 although
    // the input did not contain it.
    EXPECT_EQ(text(out, "national_id"), QStringLiteral("9012"));
    EXPECT_EQ(out.value(QStringLiteral("national_id_needs_replacement")).json().toInteger(), 0);
    // A null address becomes an empty blob, not a null, while nonempty remarks are stored as
    // compressed text.
    ASSERT_TRUE(out.value(QStringLiteral("address")).isBlob());
    EXPECT_TRUE(out.value(QStringLiteral("address")).blobPtr()->isEmpty());
    EXPECT_EQ(CompressionEngine::decompressText(*out.value(QStringLiteral("remarks")).blobPtr()), QStringLiteral("knee pain"));
    EXPECT_EQ(text(out, "patient_number"), QStringLiteral("P7"));
    EXPECT_FALSE(out.contains(QStringLiteral("contact_number")));  // only the keys given are touched
}

TEST_F(Normalizer, Refusals)
{
    // Each row holds one offending column, which ties the message to a single rule. The
    // twenty-digit age is a well-formed integer but exceeds 9223372036854775807, so it gets the
    // range message instead of the format one.
    const struct {
        SyncStoredRow in;
        const char* message;
    } cases[] = {
        {{{"mobile_number", QStringLiteral("98765x43210")}}, "patient_phone_invalid"},
        {{{"mobile_number", QStringLiteral("98765432101234567")}}, "patient_phone_invalid"},
        {{{"national_id", QStringLiteral("123456")}}, "National ID must be blank, 4 ASCII digits, or 12 ASCII digits"},
        {{{"age", QStringLiteral("7.5")}}, "Age must be a nonnegative decimal integer or null."},
        {{{"age", JsonValue(-1LL)}}, "Age must be a nonnegative decimal integer or null."},
        {{{"age", QStringLiteral("99999999999999999999")}}, "Age is outside the signed-64-bit range."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thrownMessage<FormatError>([&] { run(c.in); }), QString::fromLatin1(c.message)) << c.message;
    // A blank number and a bad path raise ArgumentError, not the FormatError of the cases above,
    // so a caller has to handle both types.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { run({{"patient_number", QStringLiteral("  ")}}); }),
              QStringLiteral("A nonempty canonical ID is required."));
    // Only the 22 characters of the fixed prefix are compared; the rest of the message is left
    // open.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { run({{"profile_photo_path", QStringLiteral("https://x.example/a.jpg")}}); })
                  .left(22),
              QStringLiteral("Unsafe path rejected: "));
}

TEST_F(Normalizer, BirthDatesAgesAndGender)
{
    SyncStoredRow out = run({{"date_of_birth", QStringLiteral("31/01/2000")}});
    EXPECT_EQ(text(out, "date_of_birth"), QStringLiteral("2000-01-31"));
    EXPECT_EQ(out.value(QStringLiteral("age")).json().toInteger(), 24);  // one day before the birthday
    clock.set(ClinicDateTime::local(2025, 1, 31, 12).instant());
    // On the birthday itself the full difference counts: 2025 minus 2000 gives 25.
    EXPECT_EQ(run({{"date_of_birth", QStringLiteral("31/01/2000")}}).value(QStringLiteral("age")).json().toInteger(), 25);

    // A birth date in the future is cleared. The age of -3 sent with it becomes null here, though
    // a negative age on its own is refused.
    out = run({{"date_of_birth", QStringLiteral("2031-01-01")}, {"age", JsonValue(-3LL)}});
    EXPECT_EQ(text(out, "date_of_birth"), QString());
    EXPECT_TRUE(out.value(QStringLiteral("age")).isNull());
    out = run({{"date_of_birth", QStringLiteral("2031-01-01")}, {"age", JsonValue(40LL)}});
    // A usable age outlives the discarded birth date.
    EXPECT_EQ(out.value(QStringLiteral("age")).json().toInteger(), 40);
    // Text that cannot be read as a date is kept as it is, neither cleared nor refused.
    EXPECT_EQ(run({{"date_of_birth", QStringLiteral("soon")}}).value(QStringLiteral("date_of_birth")).json().toString(),
              QStringLiteral("soon"));
    EXPECT_EQ(run({{"age", QStringLiteral("007")}}).value(QStringLiteral("age")).json().toInteger(), 7);

    EXPECT_EQ(text(run({{"gender", QStringLiteral("F")}}), "gender"), QStringLiteral("Female"));
    EXPECT_EQ(text(run({{"gender", QStringLiteral("  TRANS ")}}), "gender"), QStringLiteral("Trans"));
    // Known genders are matched after trimming and without regard to case, but blank text keeps
    // its spaces.
    EXPECT_EQ(text(run({{"gender", QStringLiteral("  ")}}), "gender"), QStringLiteral("  "));
}

TEST_F(Normalizer, PhotoPaths)
{
    SyncStoredRow out = run({{"profile_photo_path", QStringLiteral("/data/root/K/P1/2025-01-30/images/a.jpg")}});
    EXPECT_EQ(text(out, "profile_photo_path"), QStringLiteral("K/P1/2025-01-30/images/a.jpg"));
    // A path sent without a hash still adds the hash column as null. The contains check is needed
    // to tell that null from a column that was never written.
    EXPECT_TRUE(out.contains(QStringLiteral("profile_photo_content_hash")));
    EXPECT_TRUE(out.value(QStringLiteral("profile_photo_content_hash")).isNull());
    // An inbound row naming a file outside the clinical data root keeps its other changes.
    out = run({{"profile_photo_path", QStringLiteral("/etc/passwd")},
               {"profile_photo_content_hash", QStringLiteral("ab")},
               {"patient_name", QStringLiteral("Asha")}},
              true);
    EXPECT_EQ(text(out, "profile_photo_path"), QString());
    // The supplied hash goes together with the path it came with, so no hash is left without a
    // file.
    EXPECT_TRUE(out.value(QStringLiteral("profile_photo_content_hash")).isNull());
    EXPECT_EQ(text(out, "patient_name"), QStringLiteral("Asha"));
}

}  // namespace
