#pragma once

#include "platform/method_value.h"

#include <QString>

// One incoming method-channel call: the method's name and its arguments.
struct MethodCall {
    QString method;
    MethodValue arguments;
};
