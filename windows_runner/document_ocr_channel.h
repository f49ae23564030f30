#pragma once

#include "method_channel.h"
#include "native_reply_queue.h"

#include <QString>
#include <functional>
#include <memory>

class QObject;

namespace tessaro::ocr {

// The "halvyra/ocr" channel: one method, "recognize", with a map holding the image's
// path under "path". The recognition runs on its own worker thread and its text comes
// back through the channel's reply queue on the UI thread. Argument problems are the
// error "invalid_arguments" ("recognize needs a non-empty path"); every recognition
// failure is a success with empty text; another method is not implemented.
class DocumentOcrChannel : public std::enable_shared_from_this<DocumentOcrChannel> {
public:
    static constexpr const char* kChannelName = "halvyra/ocr";
    using Recognizer = std::function<QByteArray(const QString& path)>;

    // The main window creates it with its messenger and itself (the wake-up target).
    // The recognizer is Tesseract's unless a test gives another.
    static std::shared_ptr<DocumentOcrChannel> create(InProcessMessenger* messenger, QObject* mainWindow,
                                                      Recognizer recognizer = {});
    ~DocumentOcrChannel();
    DocumentOcrChannel(const DocumentOcrChannel&) = delete;
    DocumentOcrChannel& operator=(const DocumentOcrChannel&) = delete;

    // Called by the main window for the channel's wake-up event.
    void drainReplies();

private:
    DocumentOcrChannel(InProcessMessenger* messenger, QObject* mainWindow, Recognizer recognizer);
    static void handle(const std::weak_ptr<DocumentOcrChannel>& weak, const MethodCall& call,
                       std::unique_ptr<MethodResult> result);
    void recognize(const MethodCall& call, std::unique_ptr<MethodResult> result);

    MethodChannel _channel;
    std::shared_ptr<NativeReplyQueue> _replies;
    Recognizer _recognizer;
};

}  // namespace tessaro::ocr
