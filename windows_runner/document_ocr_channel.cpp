#include "document_ocr_channel.h"

#include "channel_worker.h"
#include "tesseract_text_recognizer.h"

namespace tessaro::ocr {

namespace {
const QString kInvalidArguments = QStringLiteral("invalid_arguments");
const QString kNeedsPath = QStringLiteral("recognize needs a non-empty path");
}  // namespace

std::shared_ptr<DocumentOcrChannel> DocumentOcrChannel::create(InProcessMessenger* messenger, QObject* mainWindow,
                                                               Recognizer recognizer)
{
    if (!recognizer)
        recognizer = &TesseractTextRecognizer::recognize;
    std::shared_ptr<DocumentOcrChannel> channel(
        new DocumentOcrChannel(messenger, mainWindow, std::move(recognizer)));
    std::weak_ptr<DocumentOcrChannel> weak = channel;
    channel->_channel.setMethodCallHandler(
        [weak](const MethodCall& call, std::unique_ptr<MethodResult> result) { handle(weak, call, std::move(result)); });
    return channel;
}

DocumentOcrChannel::DocumentOcrChannel(InProcessMessenger* messenger, QObject* mainWindow, Recognizer recognizer)
    : _channel(messenger, QString::fromLatin1(kChannelName)),
      _replies(std::make_shared<NativeReplyQueue>(mainWindow, NativeReplyQueue::kOcrWakeEvent)),
      _recognizer(std::move(recognizer))
{
}

DocumentOcrChannel::~DocumentOcrChannel()
{
    // The handler goes first (with _channel, declared first and destroyed last, it would
    // still be registered while the queue is dropped), then the unanswered replies.
    _channel.setMethodCallHandler(nullptr);
    _replies->close();
}

void DocumentOcrChannel::drainReplies()
{
    _replies->drain();
}

void DocumentOcrChannel::handle(const std::weak_ptr<DocumentOcrChannel>& weak, const MethodCall& call,
                                std::unique_ptr<MethodResult> result)
{
    const std::shared_ptr<DocumentOcrChannel> self = weak.lock();
    if (!self) {
        result->success(MethodValue::textUtf8(QByteArray()));
        return;
    }
    if (call.method != QLatin1String("recognize")) {
        result->notImplemented();
        return;
    }
    self->recognize(call, std::move(result));
}

void DocumentOcrChannel::recognize(const MethodCall& call, std::unique_ptr<MethodResult> result)
{
    const MethodValue* pathValue = call.arguments.kind() == MethodValue::Kind::map ? call.arguments.find(u"path") : nullptr;
    if (!pathValue || !pathValue->isText() || pathValue->utf8().isEmpty()) {
        result->error(kInvalidArguments, kNeedsPath);
        return;
    }
    const QString path = pathValue->toText();  // invalid UTF-8 becomes U+FFFD
    if (path.isEmpty()) {
        result->error(kInvalidArguments, kNeedsPath);
        return;
    }
    std::shared_ptr<MethodResult> shared(std::move(result));
    ChannelWorker::start(
        _replies,
        [shared, path, recognizer = _recognizer]() -> NativeReplyQueue::Action {
            QByteArray text;
            try {
                text = recognizer(path);
            } catch (...) {
                text.clear();
            }
            return [shared, text] { shared->success(MethodValue::textUtf8(text)); };
        },
        [shared] { shared->success(MethodValue::textUtf8(QByteArray())); });
}

}  // namespace tessaro::ocr
