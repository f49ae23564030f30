#pragma once

#include <QString>
#include <QStringView>
#include <functional>

// Debug printing with a fixed component prefix per area ("[LocalDb] ", "LanSync: ").
// Off by default and off in the shipped program; lines carry codes and exception
// types, never patient data, secrets or file contents.
class DebugLog {
public:
    static void setEnabled(bool enabled);
    static bool isEnabled();
    static void print(QStringView prefix, QStringView line);
    // Tests capture lines instead of writing them to standard error.
    static void setSink(std::function<void(const QString&)> sink);
};

#define HV_DEBUG(prefix, line)                                                                                   \
    do {                                                                                                         \
        if (DebugLog::isEnabled())                                                                               \
            DebugLog::print(QStringLiteral(prefix), (line));                                                     \
    } while (0)
