// A program killed (SIGKILL) at a random moment while it issues certificates, ten times over one
// device folder: after every start each certificate on record names a sealed file that exists
// and opens to bytes of the recorded content hash.

#include "app/clinical_document_services.h"
#include "services/clinic_users/clinic_user_store.h"
#include "runtime/secure_random.h"
#include "services/certificates/certificate_filing.h"
#include "services/certificates/shipped_certificate_templates.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/storage_path_manager.h"
#include "storage/sql_row.h"
#include "support/test_child_process.h"
#include "support/test_device_folder.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <atomic>
#include <thread>
#include <unistd.h>

namespace {

// Handed to TestChildProcess::run to say which test the child runs, so it must match the suite and
// name of the TEST below. Rename them together.
const char* const kTestName = "CertificateKillTest.EveryCertificateOnRecordHasItsSealedFile";

// Returns the number of certificates on record and a description of the first broken one, or an
// empty string if all are in order. The number is the full row count even when the loop stops
// early.
std::pair<int, QString> check(LocalDbService& db)
{
    const auto rows = db.database()->query(QStringLiteral(
        "SELECT id, file_path, media_content_hash FROM local_documents WHERE doc_type = 'certificate'"));
    for (const SqlRow& row : rows) {
        const QString id = row.values().at(0).toText();
        const QString relative = row.values().at(1).toText();
        std::optional<SecureBuffer> plain;
        try {
            // An unreadable file arrives as an exception and an absent one as an empty result.
            // Both are reported, with different texts, so a failure shows which of the two a kill
            // caused.
            plain = ClinicalMediaStore::readFile(db.storagePaths().resolveToAbsolutePath(relative), relative,
                                                 ClinicalMediaStore::kMaximumPlaintextBytes);
        } catch (const std::exception& e) {
            return {int(rows.size()), id + QStringLiteral(": ") + QString::fromUtf8(e.what())};
        }
        if (!plain)
            return {int(rows.size()), id + QStringLiteral(": file missing")};
        if (clinicalMediaContentHash(plain->view()) != row.values().at(2).toText())
            return {int(rows.size()), id + QStringLiteral(": hash differs")};
    }
    return {int(rows.size()), QString()};
}

// Runs in the child process. The check comes before any new certificate is filed, so it sees
// exactly what the previous kill left behind.
void childStart()
{
    const QString folder = qEnvironmentVariable("HALVYRA_KILL_FOLDER");
    const bool checkOnly = qEnvironmentVariable("HALVYRA_KILL_RUN") == QLatin1String("check");
    TestDeviceClinic clinic(folder);
    const auto [count, broken] = check(*clinic.service);
    std::printf("CERTIFICATES=%d\nBROKEN=%s\n", count, broken.toUtf8().constData());
    // SIGKILL gives the process no chance to flush its buffers. Without this the parent could find
    // no CERTIFICATES= line to read.
    std::fflush(stdout);
    if (checkOnly)
        return;
    const auto filing = ClinicalDocumentServices::forLocalDb(*clinic.service, ClinicUserStore::shared(), ConsentPdfFilingIntents::notInstalled()).certificateFiling;
    CertificateIdentity identity;
    identity.patientName = QStringLiteral("Asha Rao");
    identity.patientNumber = QStringLiteral("P-1");
    identity.date = QStringLiteral("31/01/2028");
    const CertificateTemplate& certificate = ShippedCertificateTemplates::all().first();
    const int afterMs = int(SecureRandom::uniform(700));
    // Killed at a random moment after the first write of this start has finished.
    static std::atomic<bool> firstDone{false};
    // The thread waits for the first finished filing, so each killed start adds at least one
    // certificate and the next has something to check. firstDone is static, so the detached thread
    // can use it without holding a reference into this function's frame.
    std::thread([afterMs] {
        while (!firstDone.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
        ::kill(::getpid(), SIGKILL);
    }).detach();
    // The loop has no exit of its own; the process ends by the kill while filing is under way.
    for (int k = 0;; ++k) {
        // A page of 200 KiB, so that the kill often lands inside the sealed write.
        QByteArray pdf = "%PDF-1.4\n" + SecureRandom::bytes(200 * 1024);
        if (!filing->file(pdf, certificate, identity).recorded)
            std::abort();
        firstDone = true;
    }
}

}  // namespace

TEST(CertificateKillTest, EveryCertificateOnRecordHasItsSealedFile)
{
    // The same test body serves parent and child. The role tells them apart: "start" does the
    // child's work, another nonempty role skips, and an empty one is the parent that launches the
    // children.
    if (TestChildProcess::role() == QStringLiteral("start")) {
        childStart();
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("device"));
    int last = 0;
    // Start i checks what start i - 1 left. Starts 0 to 9 are killed, and the extra one with i =
    // 10 only checks, so the tenth kill is examined too.
    for (int i = 0; i <= 10; ++i) {
        const TestChildProcess::Result result = TestChildProcess::run(
            QString::fromLatin1(kTestName), QStringLiteral("start"),
            {{QStringLiteral("HALVYRA_KILL_FOLDER"), folder},
             {QStringLiteral("HALVYRA_KILL_RUN"), i < 10 ? QString::number(i) : QStringLiteral("check")}});
        const QString& out = result.output;
        const qsizetype at = out.indexOf(QStringLiteral("CERTIFICATES="));
        ASSERT_GE(at, 0) << out.toStdString();
        // 13 is the length of "CERTIFICATES=". For "CERTIFICATES=4" at position 0 the line ends at
        // 14, so one character is taken and count is 4. The 7 below does the same for "BROKEN=".
        const int count = out.mid(at + 13, out.indexOf(u'\n', at) - at - 13).toInt();
        const qsizetype b = out.indexOf(QStringLiteral("BROKEN="));
        EXPECT_EQ(out.mid(b + 7, out.indexOf(u'\n', b) - b - 7), QString()) << "start " << i;
        // A certificate once on record must survive later kills, so the count may grow or stay but
        // not fall.
        EXPECT_GE(count, last);
        last = count;
        // A killed child must not have finished by itself, or the round would have tested no
        // interruption. The last one must end normally.
        if (i < 10)
            EXPECT_FALSE(result.finished) << out.toStdString();
        else
            EXPECT_TRUE(result.passed()) << out.toStdString();
    }
    EXPECT_GT(last, 0);
}
