#include "platform/native_method_channel.h"

#include "platform/native_messenger.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <gtest/gtest.h>

#include <thread>

namespace {

// Answers "echo" on the next turn of the event loop and never answers "hang".
class ScriptedMessenger final : public NativeMessenger {
public:
    void invokeMethod(const QString& channel, const QString& method, const MethodValue& arguments,
                      ReplyHandler onReply) override
    {
        lastChannel = channel;
        if (method == u"hang") {
            held = std::move(onReply);
            return;
        }
        QTimer::singleShot(0, [onReply, arguments] { onReply(MethodReply::success(arguments)); });
    }
    QString lastChannel;
    ReplyHandler held;
};

TEST(NativeMethodChannel, RepliesOnBothThreadsAndTimesOut)
{
    QObject window;
    ScriptedMessenger messenger;
    NativeMessenger::attach(&window, &messenger);
    NativeMethodChannel channel(&window, QStringLiteral("halvyra/ocr"));

    const auto reply = channel.invoke(QStringLiteral("echo"), MethodValue::int32(5));
    ASSERT_TRUE(reply && reply->isSuccess());
    EXPECT_EQ(reply->value, MethodValue::int32(5));
    EXPECT_EQ(messenger.lastChannel, u"halvyra/ocr");

    // On the window's thread a hanging call ends at its timeout; a reply sent later
    // is dropped.
    EXPECT_EQ(channel.invoke(QStringLiteral("hang"), MethodValue(), std::chrono::milliseconds(50)), std::nullopt);
    messenger.held(MethodReply::success(MethodValue::int32(1)));

    // From another thread: the call is handed to the window's thread, which must run.
    std::optional<MethodReply> fromWorker;
    std::optional<MethodReply> hungFromWorker;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fromWorker = channel.invoke(QStringLiteral("echo"), MethodValue::int32(9));
        hungFromWorker = channel.invoke(QStringLiteral("hang"), MethodValue(), std::chrono::milliseconds(50));
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    ASSERT_TRUE(fromWorker && fromWorker->isSuccess());
    EXPECT_EQ(fromWorker->value, MethodValue::int32(9));
    EXPECT_EQ(hungFromWorker, std::nullopt);

    // No messenger: "not implemented" at once.
    QObject bare;
    const auto none = NativeMethodChannel(&bare, QStringLiteral("halvyra/ocr")).invoke(QStringLiteral("echo"), MethodValue());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->isNotImplemented());
}

}  // namespace
