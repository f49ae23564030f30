#include "media_test_environment.h"

#include "runtime/secure_random.h"
#include "support/test_child_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

// A child process rewrites one sealed media file over and over and is killed with
// SIGKILL at random moments. Whatever the moment, the file must then open to one
// whole version: the one before the kill or the one being written, never a part.
namespace {
const QString kRel = QStringLiteral("CLINIC1/P7/2026-12-15/images/scan.jpg");
constexpr char kRole[] = "media-writer";

// Version k: a size that differs between neighbours, every byte equal to k mod 251.
QByteArray version(int k) { return QByteArray(150000 + (k % 5) * 40000, char(k % 251)); }

TEST(MediaCrash, ChildWriter)
{
    if (TestChildProcess::role() != QLatin1String(kRole))
        GTEST_SKIP() << "runs only as the child of SigkillDuringAWriteLeavesTheOldOrTheWholeNewFile";
    MediaStoreBinding binding;
    binding.env->keyText = qEnvironmentVariable("HALVYRA_MEDIA_KEY");
    const QString target = qEnvironmentVariable("HALVYRA_MEDIA_FILE");
    const int first = qEnvironmentVariableIntValue("HALVYRA_MEDIA_FIRST");
    std::fputs("started\n", stdout);
    std::fflush(stdout);
    for (int k = first;; ++k)
        ClinicalMediaStore::writeFile(target, kRel, version(k));
}

TEST(MediaCrash, SigkillDuringAWriteLeavesTheOldOrTheWholeNewFile)
{
    MediaStoreBinding binding;
    QTemporaryDir dir;
    const QString target = dir.filePath(kRel);
    ClinicalMediaStore::writeFile(target, kRel, version(0));
    int next = 1;
    for (int round = 0; round < 25; ++round) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HALVYRA_TEST_CHILD", kRole);
        env.insert("HALVYRA_MEDIA_KEY", *binding.env->keyText);
        env.insert("HALVYRA_MEDIA_FILE", target);
        env.insert("HALVYRA_MEDIA_FIRST", QString::number(next));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=MediaCrash.ChildWriter"});
        ASSERT_TRUE(child.waitForStarted(30000));
        while (!child.readAllStandardOutput().contains("started"))
            ASSERT_TRUE(child.waitForReadyRead(60000));
        // The kill lands at a random point of the write loop (the assertion below does
        // not depend on where).
        QThread::usleep(SecureRandom::uniform(40000));
        child.kill();
        ASSERT_TRUE(child.waitForFinished(30000));

        const std::optional<SecureBuffer> plain = ClinicalMediaStore::readFile(target, kRel);
        ASSERT_TRUE(plain.has_value()) << "round " << round;
        // A whole version: one of the five sizes, every byte the same.
        const QByteArray got(plain->constChars(), qsizetype(plain->size()));
        const qsizetype extra = got.size() - 150000;
        ASSERT_TRUE(extra >= 0 && extra % 40000 == 0 && extra / 40000 < 5) << "round " << round << ": " << got.size();
        EXPECT_EQ(got, QByteArray(got.size(), got[0])) << "round " << round;
        next += 1000;  // versions of later rounds differ from every earlier one
    }
}
} // namespace
