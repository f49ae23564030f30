/*
 * Wraps each kind of answer in a MethodReply and funnels it through send, which holds the
 * one-answer rule.
 */
#include "method_result.h"

void MethodResult::success(MethodValue value)
{
    send(MethodReply::success(std::move(value)));
}

void MethodResult::error(const QString& code, const QString& message)
{
    send(MethodReply::error(code, message));
}

void MethodResult::notImplemented()
{
    send(MethodReply::notImplemented());
}

void MethodResult::send(MethodReply reply)
{
    if (_answered)
        return;
    // Set before the sink runs, so an answer given from inside it is ignored.
    _answered = true;
    if (_sink)
        _sink(std::move(reply));
    _sink = nullptr;
}
