#include "support/test_child_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <cstdlib>

bool TestChildProcess::Result::passed() const
{
    return finished && exitCode == 0 && output.contains(QLatin1String("[  PASSED  ] 1 test"))
        && !output.contains(QLatin1String("[  SKIPPED ]"));
}

TestChildProcess::Result TestChildProcess::run(const QString& testName, const QString& childRole,
                                               const Environment& env, const QStringList& wrapper)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HALVYRA_TEST_CHILD"), childRole);
    // A program run as one of several shards is given its part of the tests through these; the
    // child runs the one test it is named, whichever shard holds it.
    for (const char* shard : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"})
        environment.remove(QString::fromLatin1(shard));
    for (const auto& [name, value] : env) {
        if (value)
            environment.insert(name, *value);
        else
            environment.remove(name);
    }
    QStringList arguments = wrapper.mid(1);
    arguments << QCoreApplication::applicationFilePath() << (QStringLiteral("--gtest_filter=") + testName);
    const QString program = wrapper.isEmpty() ? arguments.takeFirst() : wrapper.first();

    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Result result;
    // No deadline: how long a child takes depends on the machine's load, and one that never
    // ends is a hang, which ctest's time limit reports.
    if (!process.waitForStarted(-1))
        return result;
    process.waitForFinished(-1);
    result.finished = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.output = QString::fromUtf8(process.readAll());
    return result;
}

QString TestChildProcess::role() { return qEnvironmentVariable("HALVYRA_TEST_CHILD"); }

void TestChildProcess::killSelf()
{
    ::raise(SIGKILL);
    std::abort();
}

void TestChildProcess::copyFolder(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    QDir().mkpath(to);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + path.mid(from.size());
        if (it.fileInfo().isDir())
            QDir().mkpath(target);
        else
            QFile::copy(path, target);
    }
}
