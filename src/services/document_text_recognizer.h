#pragma once

#include "platform/method_reply.h"
#include "platform/method_value.h"

#include <QString>
#include <QStringView>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QObject;

// The application's client of the program's text recognition ("halvyra/ocr"): the
// text printed in an image file, trimmed and at most 16,000 characters. Best effort:
// a time-out, an error the program reports, or a program without the channel all
// give the empty text. Synchronous; callers run it off the UI thread.
class DocumentTextRecognizer {
public:
    static constexpr const char* kChannelName = "halvyra/ocr";
    static constexpr qsizetype kMaxCharacters = 16'000;
    static constexpr std::chrono::milliseconds kTimeout{15'000};

    // One call on the channel; nullopt when no answer came within the timeout.
    using Invoker = std::function<std::optional<MethodReply>(const QString& method, const MethodValue& arguments,
                                                             std::chrono::milliseconds timeout)>;

    explicit DocumentTextRecognizer(Invoker invoker, std::chrono::milliseconds timeout = kTimeout);

    QString recognizeText(const QString& path) const;

    // Over the text recognition channel of the program's main window.
    static std::shared_ptr<DocumentTextRecognizer> forHostWindow(QObject* hostWindow);

    static QString bounded(QStringView text);

private:
    Invoker _invoker;
    std::chrono::milliseconds _timeout;
};
