// An administrator's adoption of a Drive copy is killed (SIGKILL) at each of its steps: with the
// journal record reserved and no byte written, with the new sealed file complete but the owner
// not saved, and with the owner's save committed but not yet read back. The clinic is opened
// again in this process, and the retry a list load runs settles what the kill left: a record
// without a file goes, an orphan file whose content is proved goes with its record, a committed
// file stays with the owner row pointing at it. The original file is never touched, and where
// nothing was committed a new adoption of the same copy saves.

#include "services/attachment_recovery/adoption_test_clinic.h"

#include "runtime/json_reader.h"
#include "support/test_child_process.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

using namespace adoptiontest;

namespace {

const QString kChildTest = QStringLiteral("MediaRecoveryAdoptionKill.Child");
const QString kFolderVariable = QStringLiteral("HALVYRA_ADOPTION_KILL_DIR");

// The staged paths the journal holds (second element of each record).
QStringList stagedPaths(Clinic& clinic)
{
    QStringList out;
    for (const SqlRow& row : clinic.device.db()->query(QStringLiteral(
             "SELECT value FROM device_settings WHERE key GLOB 'media_recovery_adoption_staging_v1:*' ORDER BY key")))
        out.append(JsonReader::read(row.at(0).toText().toUtf8()).value.toArray().at(1).toString());
    return out;
}

QString photoOf(Clinic& clinic, const QString& patient)
{
    return clinic.device.text(QStringLiteral("SELECT profile_photo_path FROM patients WHERE patient_number = ?"), {patient});
}

}  // namespace

TEST(MediaRecoveryAdoptionKill, Child)
{
    const QString step = TestChildProcess::role();
    if (step.isEmpty())
        GTEST_SKIP() << "run by the kill test";
    Clinic clinic(qEnvironmentVariable("HALVYRA_ADOPTION_KILL_DIR"));
    auto command = clinic.command();
    clinic.deliverEvents();
    const DriveMediaDescriptorPage page = command->candidatePage();
    ASSERT_EQ(page.descriptors.size(), 1);
    const auto preview = command->prepare(page.descriptors.first());
    MediaRecoveryAdoptionCommand::setStepHook([step](const QString& at) {
        if (at == step)
            TestChildProcess::killSelf();
    });
    const MediaRecoveryConfirmation result = command->confirm(preview);
    MediaRecoveryAdoptionCommand::setStepHook({});
    FAIL() << "the adoption passed " << step.toStdString() << " without reaching it: " << mediaRecoveryConfirmationText(result).toStdString();
}

TEST(MediaRecoveryAdoptionKill, AKillAtEachStepLeavesTheOriginalAndAnOrphanTheRetryRemovesOrTheCommittedCopy)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString tmpl = dir.path() + QStringLiteral("/template");
    QString patient;
    QString originalPath;
    QByteArray copy = jpeg(320, 240, Qt::darkCyan);
    QMap<QString, QByteArray> originals;
    {
        Clinic clinic(tmpl);
        patient = clinic.patientWithUnhashedPhoto(QStringLiteral("Anil Kumar"), &originalPath);
        clinic.index(originalPath, copy);
        originals = clinic.originals;
        QThreadPool::globalInstance()->waitForDone();
    }
    QThreadPool::globalInstance()->waitForDone();
    const QString hash = clinicalMediaContentHash(copy);

    for (const QString step : {QStringLiteral("adoption_reserved"), QStringLiteral("adoption_written"),
                               QStringLiteral("adoption_committed")}) {
        SCOPED_TRACE(step.toStdString());
        const QString base = dir.path() + u'/' + step;
        TestChildProcess::copyFolder(tmpl, base);
        const TestChildProcess::Result killed = TestChildProcess::run(kChildTest, step, {{kFolderVariable, base}});
        ASSERT_FALSE(killed.finished) << killed.output.toStdString();

        Clinic clinic(base);
        clinic.originals = originals;
        const bool committed = step == QLatin1String("adoption_committed");
        // What the kill left, before anything settles it.
        const QStringList staged = stagedPaths(clinic);
        QString target;
        if (committed) {
            EXPECT_TRUE(staged.isEmpty()) << "the record goes in the transaction that commits the owner";
            target = photoOf(clinic, patient);
            EXPECT_NE(target, originalPath);
        } else {
            ASSERT_EQ(staged.size(), 1);
            target = staged.first();
            EXPECT_EQ(photoOf(clinic, patient), originalPath);
            EXPECT_EQ(QFileInfo::exists(clinic.device.fileOf(target)), step == QLatin1String("adoption_written"));
        }
        EXPECT_TRUE(target.contains(QLatin1String("/images/recovered-"))) << target.toStdString();

        // The list load's retry.
        auto command = clinic.command();
        clinic.deliverEvents();
        EXPECT_EQ(command->retainedStagingCount(), 0);
        EXPECT_EQ(clinic.stagingRecords(), 0);
        EXPECT_TRUE(clinic.originalsUntouched());
        if (committed) {
            const auto kept = ClinicalMediaStore::readFile(clinic.device.fileOf(target), target);
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->toByteArray(), copy);
            EXPECT_EQ(photoOf(clinic, patient), target);
            EXPECT_EQ(clinic.device.text(QStringLiteral("SELECT profile_photo_content_hash FROM patients WHERE "
                                                        "patient_number = ?"),
                                         {patient}),
                      hash);
            EXPECT_EQ(clinic.adoptionLogs(), 1);
            // The owner now carries its hash: nothing is left to adopt.
            EXPECT_TRUE(command->candidatePage().descriptors.isEmpty());
            continue;
        }
        EXPECT_FALSE(QFileInfo::exists(clinic.device.fileOf(target)));
        EXPECT_EQ(photoOf(clinic, patient), originalPath);
        EXPECT_EQ(clinic.adoptionLogs(), 0);
        // The same copy is adopted afresh, under a name of its own.
        const DriveMediaDescriptorPage page = command->candidatePage();
        ASSERT_EQ(page.descriptors.size(), 1);
        EXPECT_EQ(command->confirm(command->prepare(page.descriptors.first())), MediaRecoveryConfirmation::saved);
        const QString adopted = photoOf(clinic, patient);
        EXPECT_NE(adopted, target);
        EXPECT_EQ(ClinicalMediaStore::readFile(clinic.device.fileOf(adopted), adopted)->toByteArray(), copy);
        EXPECT_TRUE(clinic.originalsUntouched());
        QThreadPool::globalInstance()->waitForDone();
    }
}
