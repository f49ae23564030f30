#pragma once

#include <QString>

// The answer of the send guardrails for one phone, in this order of the checks.
enum class MessagingSendVerdict {
    allowed,
    optedOut,
    tooSoon,
    dailyCapReached,
    consentUnavailable,
};

// "allowed", "optedOut", ... as the debug log names them.
QString messagingSendVerdictName(MessagingSendVerdict verdict);
