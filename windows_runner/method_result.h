#pragma once

#include "platform/method_reply.h"

#include <functional>

// The answer slot of one incoming call. It sends at most one answer; later answers are
// ignored. Destroyed unanswered, it sends nothing and the call is never answered (what
// happens to a call whose channel is gone before its worker finished). Used on the UI
// thread only.
class MethodResult {
public:
    using Sink = std::function<void(MethodReply)>;

    explicit MethodResult(Sink sink) : _sink(std::move(sink)) {}
    MethodResult(const MethodResult&) = delete;
    MethodResult& operator=(const MethodResult&) = delete;

    void success(MethodValue value = MethodValue());
    void error(const QString& code, const QString& message);
    void notImplemented();
    bool answered() const noexcept { return _answered; }

private:
    void send(MethodReply reply);

    Sink _sink;
    bool _answered = false;
};
