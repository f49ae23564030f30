/*
 * Sends an image path over an injected channel call and turns the reply into bounded text, where a
 * missing, failed or null reply gives the empty string.
 */
#include "services/document_text_recognizer.h"

#include "platform/native_method_channel.h"
#include "runtime/format_error.h"

DocumentTextRecognizer::DocumentTextRecognizer(Invoker invoker, std::chrono::milliseconds timeout)
    : _invoker(std::move(invoker)), _timeout(timeout)
{
}

QString DocumentTextRecognizer::bounded(QStringView text)
{
    // Trimming comes before the cut, so ten leading spaces before 16,000 characters cost none of
    // the text.
    const QStringView trimmed = text.trimmed();
    return trimmed.left(kMaxCharacters).toString();
}

QString DocumentTextRecognizer::recognizeText(const QString& path) const
{
    if (path.trimmed().isEmpty() || !_invoker)
        return QString();
    const std::optional<MethodReply> reply = _invoker(
        QStringLiteral("recognize"), MethodValue::map({{MethodValue::text(QStringLiteral("path")), MethodValue::text(path)}}),
        _timeout);
    if (!reply || reply->isError() || reply->isNotImplemented())
        return QString();
    if (reply->value.isNull())
        return QString();
    // A non-null reply of another type throws instead of passing for an image without text.
    if (!reply->value.isText())
        throw FormatError(QStringLiteral("ocr_reply_not_text"));
    return bounded(reply->value.toText());
}

std::shared_ptr<DocumentTextRecognizer> DocumentTextRecognizer::forHostWindow(QObject* hostWindow)
{
    auto channel = std::make_shared<NativeMethodChannel>(hostWindow, QString::fromLatin1(kChannelName));
    // The lambda's shared pointer keeps the channel alive as long as the recognizer.
    return std::make_shared<DocumentTextRecognizer>(
        [channel](const QString& method, const MethodValue& arguments, std::chrono::milliseconds timeout) {
            return channel->invoke(method, arguments, timeout);
        });
}
