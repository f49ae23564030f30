/*
 * Turns the raw argument vector into Qt strings and finds the capability probe's path among them.
 */
#include "program_arguments.h"

#include "capability_probe.h"

#include "runtime/utf8_codec.h"

QStringList ProgramArguments::fromArgv(int argc, char** argv)
{
    QStringList arguments;
    // Starts at 1 to skip the program's path; a null vector or entry ends the loop early.
    for (int i = 1; i < argc && argv && argv[i]; ++i)
        arguments.append(Utf8Codec::decode(QByteArrayView(argv[i])).value_or(QString()));
    return arguments;
}

std::optional<QString> ProgramArguments::probePath(const QStringList& arguments)
{
    const QLatin1StringView prefix(tessaro::security::CapabilityProbe::kArgumentPrefix);
    for (const QString& argument : arguments) {
        if (argument.startsWith(prefix, Qt::CaseSensitive))
            return argument.mid(prefix.size());
    }
    return std::nullopt;
}
