/*
 * Runs DocumentTextRecognizer against a lambda in place of the platform call, so both the request
 * sent and the treatment of each reply can be checked. Failures of the platform end as an empty
 * string, while a success reply of the wrong type throws.
 */
#include "services/document_text_recognizer.h"

#include "runtime/format_error.h"

#include <gtest/gtest.h>

namespace {

// What the recognizer passed to the sender, kept for checking after the call.
struct Call {
    QString method;
    MethodValue arguments;
    std::chrono::milliseconds timeout{};
};

TEST(DocumentTextRecognizer, AnswersBoundedTextAndNothingOnEveryPlatformFailure)
{
    struct Case {
        const char* what;
        // No value stands for a call that got no reply in time.
        std::optional<MethodReply> reply;
        QString expected;
    };
    // Trimming comes before the cut to 16,000 characters. Cutting first would count the two
    // leading spaces and leave only 15,998.
    const QString twenty = QStringLiteral("  ") + QString(20'000, u'क') + QStringLiteral("\n");
    const Case cases[] = {
        {"text", MethodReply::success(MethodValue::text(QStringLiteral("  Rx: Paracetamol 500 mg \n"))),
         QStringLiteral("Rx: Paracetamol 500 mg")},
        {"20,000 characters", MethodReply::success(MethodValue::text(twenty)), QString(16'000, u'क')},
        {"white space only", MethodReply::success(MethodValue::text(QStringLiteral(" \n\t \r\n"))), QString()},
        {"nothing", MethodReply::success(MethodValue()), QString()},
        {"time-out", std::nullopt, QString()},
        {"platform error", MethodReply::error(QStringLiteral("invalid_arguments")), QString()},
        {"no handler", MethodReply::notImplemented(), QString()},
    };
    for (const Case& c : cases) {
        std::vector<Call> calls;
        DocumentTextRecognizer recognizer([&](const QString& m, const MethodValue& a, std::chrono::milliseconds t) {
            calls.push_back({m, a, t});
            return c.reply;
        });
        EXPECT_EQ(recognizer.recognizeText(QStringLiteral(" /scans/rx 1.jpg")), c.expected) << c.what;
        // One request per recognition, also after a time-out or an error: nothing is retried.
        ASSERT_EQ(calls.size(), 1u) << c.what;
        EXPECT_EQ(calls[0].method, u"recognize");
        // The path goes as given, untrimmed, as the map's one entry.
        EXPECT_EQ(calls[0].arguments,
                  MethodValue::map({{MethodValue::text(QStringLiteral("path")), MethodValue::text(QStringLiteral(" /scans/rx 1.jpg"))}}));
        EXPECT_EQ(calls[0].timeout, std::chrono::milliseconds(15'000));
    }
}

TEST(DocumentTextRecognizer, BlankPathSendsNothingAndOddRepliesAreErrors)
{
    int calls = 0;
    DocumentTextRecognizer recognizer([&](const QString&, const MethodValue&, std::chrono::milliseconds) {
        ++calls;
        // A success that carries a number. Unlike a reply with no value, which reads as no text,
        // this is a FormatError.
        return std::optional<MethodReply>(MethodReply::success(MethodValue::int32(7)));
    });
    // Blankness is judged on the trimmed path, although a path that is sent keeps its spaces.
    EXPECT_EQ(recognizer.recognizeText(QStringLiteral("   ")), QString());
    EXPECT_EQ(calls, 0);
    EXPECT_THROW(recognizer.recognizeText(QStringLiteral("/scan.png")), FormatError);
}

}  // namespace
