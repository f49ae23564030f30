// Estimate acknowledgements and their withdrawal: the JSON forms, the text, binding and basis
// rules, and the capture time against the record's recorded-at instant.

#include "finance_records.h"

#include "runtime/format_error.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/dental/finance/estimate_acknowledgement.h"
#include "services/dental/finance/estimate_acknowledgement_withdrawal.h"

#include <gtest/gtest.h>

using namespace finance_records;

namespace {

// Turns a read into text so that accepted and refused input can be compared in the same way:
// "read" when the callable returns, or the message of the FormatError it throws. Another exception
// type is not caught here and would fail the running test instead of being taken for a refusal.
template <typename Read>
QString outcome(Read read)
{
    try {
        read();
        return QStringLiteral("read");
    } catch (const FormatError& e) {
        return e.message();
    }
}

// The value that is read is dropped, because the tables ask just whether reading succeeds and, if
// not, with which message.
QString readAck(const JsonObject& json)
{
    return outcome([&] { EstimateAcknowledgement::fromJson(json); });
}

// The text must be a timestamp that the codec accepts, six fraction digits and a Z as in the calls
// below, because the parsed result is dereferenced without a test.
Instant at(const char* text)
{
    return *ClinicalResourceCodec::parseTimestamp(QString::fromLatin1(text));
}

} // namespace

TEST(EstimateAcknowledgement, AcceptedAndRefusedPayloads)
{
    // The accepted payload that the cases start from. Each case changes few keys through with(),
    // so the expected message can be traced to that change; the value "<absent>" takes a key out
    // instead of setting it.
    const JsonObject a = acknowledgement();
    // Role and basis have to change together: a patient with a basis is refused, and so is a
    // guardian without one.
    const JsonObject guardian = with(a, {{"respondent_role", "guardian"}, {"relationship_basis", "Mother"}});
    // Taken from the fixture so that the shortened statement differs from the accepted wording by
    // its last character and nothing else.
    const QString statement = a.value(QStringLiteral("statement")).toString();
    struct Case {
        const char* what;
        JsonObject json;
        const char* expected;
    };
    // The message depends on the key as well as on the mistake: a number as the role is a type
    // error, while a number as the basis is a fields error. Name length is counted in code points,
    // not UTF-16 units: 240 emoji take 480 units and are still read, while 241 plain letters are
    // refused.
    const Case cases[] = {
        {"patient", a, "read"},
        {"guardian with a basis", guardian, "read"},
        {"representative by telephone",
         with(guardian, {{"respondent_role", "representative"}, {"capture_method", "staff_recorded_telephone"}}), "read"},
        {"statement version 2", with(a, {{"statement_version", 2}}), "estimate_acknowledgement_fields_invalid"},
        {"statement changed by one character", with(a, {{"statement", statement.chopped(1)}}),
         "estimate_acknowledgement_fields_invalid"},
        {"total as text", with(a, {{"total_paise", "840000"}}), "estimate_acknowledgement_fields_invalid"},
        {"basis as number", with(a, {{"relationship_basis", 1}}), "estimate_acknowledgement_fields_invalid"},
        {"role in another case", with(a, {{"respondent_role", "Patient"}}), "estimate_acknowledgement_enum_invalid"},
        {"capture method by its name", with(a, {{"capture_method", "staffRecordedInPerson"}}),
         "estimate_acknowledgement_enum_invalid"},
        {"role as number", with(a, {{"respondent_role", 1}}), "estimate_acknowledgement_type_invalid"},
        {"patient with a basis", with(a, {{"relationship_basis", "Self"}}), "estimate_acknowledgement_basis_unexpected"},
        {"guardian without a basis", with(guardian, {{"relationship_basis", JsonValue()}}),
         "estimate_acknowledgement_text_invalid"},
        {"name of 240 code points", with(a, {{"respondent_name", QString(240, u'n')}}), "read"},
        {"name of 240 code points outside the basic plane",
         with(a, {{"respondent_name", QString::fromUcs4(std::u32string(240, U'\U0001F600').c_str(), 240)}}), "read"},
        {"name of 241 code points", with(a, {{"respondent_name", QString(241, u'n')}}),
         "estimate_acknowledgement_text_invalid"},
        {"name with a leading space", with(a, {{"respondent_name", " Asha"}}), "estimate_acknowledgement_text_invalid"},
        {"name with a tab inside", with(a, {{"respondent_name", "Asha\tRao"}}), "estimate_acknowledgement_text_invalid"},
        {"name as number", with(a, {{"respondent_name", 5}}), "estimate_acknowledgement_type_invalid"},
        {"revision id of 129 code points", with(a, {{"revision_resource_id", QString(129, u'r')}}),
         "estimate_acknowledgement_text_invalid"},
        {"hash in upper case", with(a, {{"snapshot_hash", QString(64, u'A')}}), "estimate_acknowledgement_binding_invalid"},
        {"total below zero", with(a, {{"total_paise", -1}}), "estimate_acknowledgement_binding_invalid"},
        {"hash as number", with(a, {{"snapshot_hash", 1}}), "estimate_acknowledgement_type_invalid"},
        {"another currency", with(a, {{"currency", "USD"}}), "money_currency_invalid"},
        {"captured at with three fraction digits", with(a, {{"captured_at_utc", "2024-05-01T09:30:00.000Z"}}),
         "estimate_acknowledgement_time_invalid"},
        {"captured at as number", with(a, {{"captured_at_utc", 1}}), "estimate_acknowledgement_type_invalid"},
        {"a key missing", with(a, {{"relationship_basis", "<absent>"}}), "estimate_acknowledgement_keys_invalid"},
        {"an extra key", with(a, {{"note", "x"}}), "estimate_acknowledgement_keys_invalid"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing case, named
    // by its what text.
    for (const Case& c : cases)
        EXPECT_EQ(readAck(c.json).toStdString(), c.expected) << c.what;
}

TEST(EstimateAcknowledgement, WrittenFormAndCaptureTime)
{
    const EstimateAcknowledgement a = EstimateAcknowledgement::fromJson(acknowledgement());
    EXPECT_EQ(a.toJson(), acknowledgement());
    // The amount joins two separate keys of the payload, total_paise (840000) and currency.
    EXPECT_EQ(a.amount(), MoneyAmount::inr(840000));

    // Captured at most at the instant its record was recorded.
    EXPECT_EQ(outcome([&] { a.validateRecordedAt(at("2024-05-01T09:30:00.000000Z")); }), u"read");
    // One microsecond before the capture at 09:30:00.000000. With the equal instant accepted
    // above, this fixes the bound as inclusive to the microsecond.
    EXPECT_EQ(outcome([&] { a.validateRecordedAt(at("2024-05-01T09:29:59.999999Z")); }),
              u"estimate_acknowledgement_capture_in_future");
    // This instant is far later than the capture, so the comparison alone would let it pass. The
    // expected message is the codec's own: an instant that cannot be written as a timestamp is
    // refused, not treated as a very late one.
    EXPECT_EQ(outcome([&] { a.validateRecordedAt(Instant::fromMicros(std::numeric_limits<std::int64_t>::max())); }),
              u"clinical_resource_timestamp_invalid");
}

TEST(EstimateAcknowledgementWithdrawal, ReadAndRefused)
{
    const JsonObject w{{"acknowledgement_resource_id", "est-3"}, {"reason", "Patient changed mind"}};
    // Returns std::string, so the expectations below can compare with plain literals and print
    // readable text when they fail.
    const auto readW = [](const JsonObject& json) {
        return outcome([&] { EstimateAcknowledgementWithdrawal::fromJson(json); }).toStdString();
    };
    EXPECT_EQ(EstimateAcknowledgementWithdrawal::fromJson(w).toJson(), w);
    EXPECT_EQ(readW(with(w, {{"by", "x"}})), "estimate_acknowledgement_keys_invalid");
    // A null reason is a type error here, unlike the null basis of a guardian, which is reported
    // as a text error.
    EXPECT_EQ(readW(with(w, {{"reason", JsonValue()}})), "estimate_acknowledgement_type_invalid");
    EXPECT_EQ(readW(with(w, {{"reason", QString(513, u'r')}})), "estimate_acknowledgement_text_invalid");
    // Together with the line above this sets the bound: 512 characters are read and 513 are
    // refused.
    EXPECT_EQ(readW(with(w, {{"reason", QString(512, u'r')}})), "read");
    // Outer white space is refused, not trimmed, so an id with a trailing space never turns into
    // the id without it.
    EXPECT_EQ(readW(with(w, {{"acknowledgement_resource_id", "est-3 "}})), "estimate_acknowledgement_text_invalid");
}
