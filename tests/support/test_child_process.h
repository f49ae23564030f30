#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

// Runs one test of the current test executable again in a child process, for behaviour
// that needs a process of its own (no session bus, a keyring that gets locked, another
// display scale). The child is told which case it is through HALVYRA_TEST_CHILD; the
// selected test checks that variable and skips itself when run normally.
class TestChildProcess {
public:
    struct Result {
        bool finished = false;  // false: did not start, or crashed
        int exitCode = -1;
        QString output;  // standard output and error together
        // The selected test ran and passed (not skipped, not failed).
        bool passed() const;
    };

    using Environment = std::vector<std::pair<QString, std::optional<QString>>>;

    // testName is "Suite.Case"; env entries with nullopt are removed from the child's
    // environment. wrapper, when given, is a command the test executable is started
    // through (for example scripts/with-session).
    static Result run(const QString& testName, const QString& childRole, const Environment& env = {},
                      const QStringList& wrapper = {});

    // The role this process was started for, or empty in a normal run.
    static QString role();

    // Ends this process at once, as a power cut would: SIGKILL, nothing flushed or destroyed.
    [[noreturn]] static void killSelf();
    // Copies a folder whole (hidden files and subfolders too), so that kill runs can each start
    // from the same saved clinic.
    static void copyFolder(const QString& from, const QString& to);
};
