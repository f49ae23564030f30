#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The program's command line: every argument after the program's own path, decoded
// from UTF-8 (an argument that is not valid UTF-8 becomes empty text), in order.
class ProgramArguments {
public:
    static QStringList fromArgv(int argc, char** argv);
    // The evidence path of the first argument that begins with the exact,
    // case-sensitive prefix "--device-crypto-capability-probe=" (it may be empty).
    static std::optional<QString> probePath(const QStringList& arguments);
};
