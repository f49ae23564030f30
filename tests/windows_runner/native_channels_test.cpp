// The plumbing of the program's channels: the messenger's replies, the reply queue and
// its wake-up events, workers whose channel is gone, the OCR channel's contract with a
// stand-in recognizer, and the command line.
#include "channel_worker.h"
#include "device_crypto_environment.h"
#include "document_ocr_channel.h"
#include "in_process_messenger.h"
#include "main_window.h"
#include "native_reply_queue.h"
#include "program_arguments.h"

#include "platform/native_messenger.h"

#include "support/wait_until.h"
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// Counts the wake-up events it receives and drains the queue it is given.
class WakeTarget : public QObject {
public:
    // Takes only the OCR wake-up type and returns true, which sendEvent reports as handled. Every
    // other event goes on to QObject, so timers and deferred deletion keep working for this
    // object.
    bool event(QEvent* e) override
    {
        if (e->type() == NativeReplyQueue::kOcrWakeEvent) {
            ++wakeUps;
            // The queue is optional. Without one the event is still counted, which lets a test
            // prove that no wake-up came at all.
            if (queue)
                drained += queue->drain();
            return true;
        }
        return QObject::event(e);
    }
    int wakeUps = 0;
    // Sums what each drain returned, while wakeUps counts events. Two events over two queued
    // replies give 2 + 0 here, so both counters end at 2 although only the first drain had work.
    int drained = 0;
    // Not owned. It has to stay null or point to a living queue whenever events for this target
    // are dispatched.
    NativeReplyQueue* queue = nullptr;
};

TEST(NativeReplyQueue, OneDrainAnswersEverythingQueuedInOrder)
{
    // Declared before the queue, so it is destroyed after it: the queue holds this address as the
    // receiver of its wake-ups.
    WakeTarget target;
    auto queue = std::make_shared<NativeReplyQueue>(&target, NativeReplyQueue::kOcrWakeEvent);
    target.queue = queue.get();
    // Needs no lock, because the queued actions write to it only from inside drain(), which runs
    // on the test's own thread.
    std::vector<int> order;
    // Two workers finish before the UI thread runs.
    std::thread([&] { queue->enqueue([&] { order.push_back(1); }); }).join();
    // Each thread is joined before the next one starts, so the queue order is fixed as 1, then 2.
    std::thread([&] { queue->enqueue([&] { order.push_back(2); }); }).join();
    // Both replies are still waiting, so enqueue() only stores them; nothing runs on the worker
    // threads.
    EXPECT_EQ(queue->pendingCount(), 2);
    // Delivers the events posted to this target right here, without an event loop. The first runs
    // both actions, the second drains nothing.
    QCoreApplication::sendPostedEvents(&target);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(target.wakeUps, 2);  // the second wake-up found an empty list
    EXPECT_EQ(target.drained, 2);
}

TEST(NativeReplyQueue, AClosedQueueDropsEveryPendingReply)
{
    WakeTarget target;
    auto queue = std::make_shared<NativeReplyQueue>(&target, NativeReplyQueue::kOcrWakeEvent);
    int ran = 0;
    // Serves as a lifetime probe: its use count shows whether the queued closure that holds a copy
    // still exists.
    auto destroyed = std::make_shared<int>(0);
    // The probe is captured by copy, which raises its count to 2. Captured by reference it would
    // stay at 1 and show nothing.
    queue->enqueue([&, destroyed] { ++ran; });
    EXPECT_EQ(destroyed.use_count(), 2);
    queue->close();  // the window goes: posting fails from now on
    EXPECT_EQ(destroyed.use_count(), 1);  // destroyed unrun
    // Enqueueing after close() must be harmless: the action is neither stored nor run, so the
    // pending count stays 0.
    queue->enqueue([&] { ++ran; });
    EXPECT_EQ(queue->pendingCount(), 0);
    // Lets a wake-up posted before the close arrive. The target was given no queue, so drain() is
    // called directly afterwards.
    QCoreApplication::sendPostedEvents(&target);
    EXPECT_EQ(queue->drain(), 0);
    EXPECT_EQ(ran, 0);
}

TEST(ChannelWorker, ReplyOfAWorkerWhoseChannelIsGoneIsDropped)
{
    WakeTarget target;
    auto queue = std::make_shared<NativeReplyQueue>(&target, NativeReplyQueue::kOcrWakeEvent);
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> finished{false};
    bool answered = false;
    // The work blocks until the test releases it and returns the action that would be the reply.
    // It uses the test's locals by reference, so the test must not return before it has finished.
    ChannelWorker::start(
        queue,
        [&]() -> NativeReplyQueue::Action {
            std::unique_lock lock(mutex);
            // The predicate covers spurious wake-ups and the case where release was set before the
            // worker got here.
            cv.wait(lock, [&] { return release; });
            // Set before the action is returned, so it marks the end of the work and not yet the
            // end of the worker.
            finished = true;
            return [&] { answered = true; };
        },
        {});
    // Gives up the test's only owning pointer while the work is still blocked, so the reply finds
    // its queue gone.
    queue.reset();  // the channel goes while its worker runs
    {
        // The flag changes under the mutex; otherwise the worker could test it, miss the
        // notification and then sleep for good.
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    // The worker ends without queueing: nothing may arrive.
    ASSERT_TRUE(waitUntil([&] { return finished.load(); }));
    // The finished flag comes slightly before the worker's last steps, so this pause gives a stray
    // wake-up time to be posted before the events are delivered and counted.
    QTest::qWait(50);
    QCoreApplication::sendPostedEvents(&target);
    EXPECT_FALSE(answered);
    EXPECT_EQ(target.wakeUps, 0);
}

// Gives each test a window of its own, with settings and keys in a temporary folder, and a call
// that waits for the channel's answer.
class OcrChannelContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto environment = std::make_shared<tessaro::security::DeviceCryptoEnvironment>();
        environment->settingsFile = dir.filePath(QStringLiteral("settings"));
        environment->keyFolder = dir.filePath(QStringLiteral("keys"));
        window = std::make_unique<MainWindow>(environment);
    }
    // Sends one call through the window's messenger and waits for the reply. The result is empty
    // when the wait ends without one, so callers test it before reading it.
    std::optional<MethodReply> call(const QString& method, const MethodValue& arguments)
    {
        // Shared with the callback by value, so a reply that arrives after the wait was given up
        // still writes to living memory.
        auto reply = std::make_shared<std::optional<MethodReply>>();
        NativeMessenger* messenger = NativeMessenger::of(window.get());
        messenger->invokeMethod(QStringLiteral("halvyra/ocr"), method, arguments,
                                [reply](const MethodReply& r) { *reply = r; });
        (void)waitUntil([&] { return reply->has_value(); });
        return *reply;
    }
    // Takes a value of any kind, so that a test can put bytes or a number where text is expected.
    static MethodValue pathArgs(const MethodValue& path)
    {
        return MethodValue::map({{MethodValue::text(QStringLiteral("path")), path}});
    }
    // Declared before the window and so destroyed after it: the folder outlasts the window that
    // was given paths in it.
    QTemporaryDir dir;
    std::unique_ptr<MainWindow> window;
};

TEST_F(OcrChannelContract, ArgumentsAreCheckedBeforeAnyWork)
{
    // In order: no value, bare text, an empty map, empty text, bytes, a number, and a key with a
    // capital letter. All must end in the same code and message.
    const MethodValue refused[] = {
        MethodValue(),
        MethodValue::text(QStringLiteral("/tmp/a.png")),
        MethodValue::map({}),
        pathArgs(MethodValue::text(QString())),
        pathArgs(MethodValue::bytes("/tmp/a.png")),
        pathArgs(MethodValue::int32(7)),
        MethodValue::map({{MethodValue::text(QStringLiteral("Path")), MethodValue::text(QStringLiteral("/tmp/a.png"))}}),
    };
    for (const MethodValue& arguments : refused) {
        const auto reply = call(QStringLiteral("recognize"), arguments);
        ASSERT_TRUE(reply && reply->isError());
        EXPECT_EQ(reply->errorCode, QStringLiteral("invalid_arguments"));
        EXPECT_EQ(reply->errorMessage.value_or(QString()), QStringLiteral("recognize needs a non-empty path"));
    }
    // The arguments are valid here, so only the spelling of the method name can cause the answer:
    // names are case-sensitive.
    const auto capital = call(QStringLiteral("Recognize"), pathArgs(MethodValue::text(QStringLiteral("/tmp/a.png"))));
    ASSERT_TRUE(capital);
    EXPECT_TRUE(capital->isNotImplemented());
    // A file that does not exist: success with empty text.
    const auto missing = call(QStringLiteral("recognize"), pathArgs(MethodValue::text(dir.filePath(QStringLiteral("none.png")))));
    ASSERT_TRUE(missing && missing->isSuccess());
    EXPECT_EQ(missing->value, MethodValue::text(QString()));
}

TEST(OcrChannelLifetime, ACallRunningWhenTheWindowClosesIsNeverAnswered)
{
    QTemporaryDir dir;
    auto environment = std::make_shared<tessaro::security::DeviceCryptoEnvironment>();
    environment->settingsFile = dir.filePath(QStringLiteral("settings"));
    environment->keyFolder = dir.filePath(QStringLiteral("keys"));
    auto window = std::make_unique<MainWindow>(environment);
    // Separate from the window's own messenger, so it can still show late replies after the window
    // has been destroyed.
    InProcessMessenger messenger;
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    // The recognizer holds each call until release is set. Waiting on the condition variable gives
    // up the mutex, so both calls can be inside at once.
    auto ocr = tessaro::ocr::DocumentOcrChannel::create(&messenger, window.get(), [&](const QString&) {
        ++started;
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
        ++finished;
        return QByteArray("late text");
    });
    int replies = 0;
    for (int i = 0; i < 2; ++i)
        messenger.invokeMethod(QStringLiteral("halvyra/ocr"), QStringLiteral("recognize"),
                               MethodValue::map({{MethodValue::text(QStringLiteral("path")), MethodValue::text(QStringLiteral("/x.png"))}}),
                               [&](const MethodReply&) { ++replies; });
    // Reaching 2 while neither call can finish shows that they run side by side; one after the
    // other the count would stay at 1.
    ASSERT_TRUE(waitUntil([&] { return started.load() == 2; }));
    // The channel goes before the window, whose address it was created with.
    ocr.reset();  // the window releases its channel on close
    window.reset();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    // Both recognizers use locals of this test, so it has to see them finish before it ends.
    ASSERT_TRUE(waitUntil([&] { return finished.load() == 2; }));
    QTest::qWait(100);
    EXPECT_EQ(replies, 0);
    // With the channel gone its name is no longer answered.
    std::optional<MethodReply> after;
    // The missing arguments would be an argument error if the handler were still registered. Not
    // implemented shows that the name itself is free again.
    messenger.invokeMethod(QStringLiteral("halvyra/ocr"), QStringLiteral("recognize"), MethodValue(),
                           [&](const MethodReply& r) { after = r; });
    ASSERT_TRUE(waitUntil([&] { return after.has_value(); }));
    EXPECT_TRUE(after->isNotImplemented());
}

TEST(InProcessMessenger, RepliesArriveAfterTheCallReturnsAndNotFromOtherThreads)
{
    InProcessMessenger messenger;
    // The handler answers at once, inside the call, so any delay the caller sees comes from the
    // messenger.
    messenger.setMethodCallHandler(QStringLiteral("echo"), [](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        result->success(call.arguments);
        result->error(QStringLiteral("second"), QStringLiteral("ignored"));  // one answer only
    });
    std::vector<MethodReply> replies;
    messenger.invokeMethod(QStringLiteral("echo"), QStringLiteral("m"), MethodValue::bytes("x"),
                           [&](const MethodReply& r) { replies.push_back(r); });
    EXPECT_TRUE(replies.empty());
    ASSERT_TRUE(waitUntil([&] { return !replies.empty(); }));
    // Gives a second reply time to arrive, so that the size check can catch it.
    QTest::qWait(10);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value, MethodValue::bytes("x"));
    std::optional<MethodReply> none;
    messenger.invokeMethod(QStringLiteral("nobody"), QStringLiteral("m"), MethodValue(), [&](const MethodReply& r) { none = r; });
    ASSERT_TRUE(waitUntil([&] { return none.has_value(); }));
    EXPECT_TRUE(none->isNotImplemented());
    bool threw = false;
    std::thread([&] {
        // Caught inside the thread, because an exception that leaves a thread function ends the
        // whole process.
        try {
            messenger.invokeMethod(QStringLiteral("echo"), QStringLiteral("m"), MethodValue(), [](const MethodReply&) {});
        } catch (const std::exception&) {
            threw = true;
        }
    }).join();
    EXPECT_TRUE(threw);
}

TEST(MainWindowChannels, WakeUpsAreAnsweredAlsoWhenTheChannelIsGone)
{
    QTemporaryDir dir;
    auto environment = std::make_shared<tessaro::security::DeviceCryptoEnvironment>();
    environment->settingsFile = dir.filePath(QStringLiteral("settings"));
    environment->keyFolder = dir.filePath(QStringLiteral("keys"));
    MainWindow window(environment);
    EXPECT_TRUE(window.hasChannels());
    // Looking the messenger up through the window must give the same object that the window itself
    // returns.
    EXPECT_EQ(NativeMessenger::of(&window), window.messenger());
    EXPECT_EQ(window.pos(), QPoint(10, 10));
    // A stack event is fine with sendEvent, which delivers it at once and takes no ownership;
    // postEvent would need one from the heap.
    QEvent wake(NativeReplyQueue::kDeviceKeyWakeEvent);
    EXPECT_TRUE(QCoreApplication::sendEvent(&window, &wake));  // nothing queued: nothing happens
    window.show();
    window.close();
    EXPECT_FALSE(window.hasChannels());  // closing released both channels
    // A wake-up may already be on its way when the channels are released, so the window has to
    // accept it without them.
    QEvent late(NativeReplyQueue::kOcrWakeEvent);
    EXPECT_TRUE(QCoreApplication::sendEvent(&window, &late));
}

TEST(ProgramArguments, OnlyTheExactPrefixAtTheStartMakesAProbeRequest)
{
    char program[] = "halvyra";
    char first[] = "--device-crypto-capability-probe=/tmp/a.json";
    char second[] = "--device-crypto-capability-probe=/tmp/b.json";
    char invalid[] = "\xff\xfe";
    char* argv[] = {program, invalid, first, second, nullptr};
    // Four entries give three arguments: the program name is left out, and the undecodable one
    // keeps its place as empty text.
    const QStringList arguments = ProgramArguments::fromArgv(4, argv);
    ASSERT_EQ(arguments.size(), 3);
    EXPECT_TRUE(arguments[0].isEmpty());  // not UTF-8: empty text
    // Two arguments carry the prefix, and the first one wins.
    EXPECT_EQ(ProgramArguments::probePath(arguments), QStringLiteral("/tmp/a.json"));
    // The bare prefix still counts as a request, with an empty path. The three cases below give no
    // value at all.
    EXPECT_EQ(ProgramArguments::probePath({QStringLiteral("--device-crypto-capability-probe=")}), QString());
    EXPECT_FALSE(ProgramArguments::probePath({QStringLiteral("--Device-crypto-capability-probe=/tmp/a.json")}));
    EXPECT_FALSE(ProgramArguments::probePath({QStringLiteral("x--device-crypto-capability-probe=/tmp/a.json")}));
    EXPECT_FALSE(ProgramArguments::probePath({}));
}

}  // namespace
