/*
 * Checks the stored record of message sending: a day, a count and the time of the last send.
 * Decoding accepts loose spacing and key order, encoding writes one fixed form, and canonicalize
 * joins the two. Bad input is sorted into four codes, for unreadable text, wrong shape, numbers
 * out of bounds and a day that does not fit.
 */
#include "runtime/format_error.h"
#include "services/sync/messaging_send_log_codec.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {
constexpr std::int64_t kNow = 1714555800250; // 2024-05-01T09:30:00.250Z

// Returns the code of the refusal, or "<accepted>" when decode throws nothing. The current time is
// passed by default, so a case is also held to the rule that the last send is not in the future.
QString refusal(const QString& text, std::optional<std::int64_t> now = kNow)
{
    return thrownMessage<FormatError>([&] { MessagingSendLogCodec::decode(text, now); });
}

TEST(MessagingSendLogCodec, DecodesTheThreeMembers)
{
    // No text, blank text and an object of empty values all mean the same thing: nothing sent yet.
    EXPECT_EQ(MessagingSendLogCodec::decode(std::nullopt), MessagingSendLogState{});
    EXPECT_EQ(MessagingSendLogCodec::decode(QStringLiteral(" \n")), MessagingSendLogState{});
    EXPECT_EQ(MessagingSendLogCodec::decode(QStringLiteral(R"({"day":"","count":0,"lastSentMs":0})")),
              MessagingSendLogState{});
    // Both upper limits are inclusive: 150 messages and a last send equal to the current time
    // pass, while 151 or one millisecond more is refused below.
    EXPECT_EQ(MessagingSendLogCodec::decode(QStringLiteral(R"({"lastSentMs":1714555800250,"day":"2024-05-01","count":150})"), kNow),
              (MessagingSendLogState{QStringLiteral("2024-05-01"), 150, kNow}));
    // 29 February is accepted here because 2024 is a leap year.
    EXPECT_EQ(MessagingSendLogCodec::encode(MessagingSendLogState{QStringLiteral("2024-02-29"), 2, 5}),
              u"{\"day\":\"2024-02-29\",\"count\":2,\"lastSentMs\":5}");
    EXPECT_EQ(MessagingSendLogCodec::canonicalize(QStringLiteral(" {\"count\":1, \"day\":\"2024-05-01\", \"lastSentMs\":9} "), kNow),
              u"{\"day\":\"2024-05-01\",\"count\":1,\"lastSentMs\":9}");
}

TEST(MessagingSendLogCodec, Refusals)
{
    // A repeated key or a lone surrogate counts as unreadable, while 0.0 is readable but not an
    // integer. An empty day is valid only when count and last send are both 0. 4102444800001 is
    // one millisecond past the start of 2100.
    const struct {
        const char* text;
        const char* code;
    } cases[] = {
        {"not json", "messaging_send_log_unreadable"},
        {"{\"day\":\"", "messaging_send_log_unreadable"},
        {"{\"day\":\"\\ud800\",\"count\":0,\"lastSentMs\":0}", "messaging_send_log_unreadable"},
        {"{\"day\":\"\",\"count\":0,\"count\":0,\"lastSentMs\":0}", "messaging_send_log_unreadable"},
        {"[]", "messaging_send_log_invalid"},
        {"5", "messaging_send_log_invalid"},
        {"{\"day\":\"\",\"count\":0}", "messaging_send_log_invalid"},
        {"{\"day\":\"\",\"count\":0,\"lastSentMs\":0,\"x\":1}", "messaging_send_log_invalid"},
        {"{\"day\":\"\",\"count\":0.0,\"lastSentMs\":0}", "messaging_send_log_invalid"},
        {"{\"day\":null,\"count\":0,\"lastSentMs\":0}", "messaging_send_log_invalid"},
        {"{\"day\":\"2024-05-01\",\"count\":151,\"lastSentMs\":0}", "messaging_send_log_out_of_bounds"},
        {"{\"day\":\"2024-05-01\",\"count\":-1,\"lastSentMs\":0}", "messaging_send_log_out_of_bounds"},
        {"{\"day\":\"2024-05-01\",\"count\":1,\"lastSentMs\":4102444800001}", "messaging_send_log_out_of_bounds"},
        {"{\"day\":\"2024-05-01\",\"count\":1,\"lastSentMs\":1714555800251}", "messaging_send_log_out_of_bounds"},
        {"{\"day\":\"\",\"count\":1,\"lastSentMs\":0}", "messaging_send_log_day_invalid"},
        {"{\"day\":\"\",\"count\":0,\"lastSentMs\":5}", "messaging_send_log_day_invalid"},
        {"{\"day\":\"2024-02-30\",\"count\":1,\"lastSentMs\":0}", "messaging_send_log_day_invalid"},
        {"{\"day\":\"2024-5-01\",\"count\":1,\"lastSentMs\":0}", "messaging_send_log_day_invalid"},
        {"{\"day\":\"2024-05-01T00\",\"count\":1,\"lastSentMs\":0}", "messaging_send_log_day_invalid"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(QString::fromUtf8(c.text)), QLatin1String(c.code)) << c.text;
    // Without a current time the last send is only bounded by 2100.
    EXPECT_EQ(refusal(QStringLiteral("{\"day\":\"2024-05-01\",\"count\":1,\"lastSentMs\":1714555800251}"), std::nullopt),
              u"<accepted>");
    // Encode applies the rule for an empty day too, so it cannot write a record that decode would
    // refuse.
    EXPECT_THROW(MessagingSendLogCodec::encode(MessagingSendLogState{QString(), 1, 0}), FormatError);
}
} // namespace
