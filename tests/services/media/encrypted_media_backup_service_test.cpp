// The Drive backup of one media file: the path's publication decision is taken under the path's
// remote-mutation lock, so a backup that waited there behind an erasure of its patient sees the
// erasure; every decision other than allow refuses the upload and reports the path as a backup
// failure, while a lapsed lease refuses without a report.

#include "support/media_clinic_device.h"

#include "services/media/encrypted_media_backup_service.h"
#include "services/media/media_publication_decisions.h"
#include "services/media/media_test_environment.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>

namespace encrypted_media_backup_service_test {
// Declared here, so that names of other test files built with this one cannot clash.
using media_clinic::Device;
using media_clinic::kTenant;
using media_clinic::Peers;
using media_clinic::testEpochKey;

QString ownedPath(const QString& patient)
{
    return QStringLiteral("CLINIC7/%1/2024-05-01/images/photo.jpg").arg(patient);
}

// The media environment, which also runs a hook once when a chosen thread arrives at a media
// lock (every lock asks first whether a failed restore awaits recovery).
class ArrivalEnvironment final : public FakeMediaEnvironment {
public:
    bool awaitsRestoreRecovery() override
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            if (std::this_thread::get_id() == _thread)
                hook = std::exchange(_onArrival, nullptr);
        }
        if (hook)
            hook();
        return FakeMediaEnvironment::awaitsRestoreRecovery();
    }
    void onArrival(std::thread::id thread, std::function<void()> hook)
    {
        std::lock_guard lock(mutex);
        _thread = thread;
        _onArrival = std::move(hook);
    }

private:
    std::thread::id _thread;
    std::function<void()> _onArrival;
};

class EncryptedMediaBackupServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClinicalMediaStore::bind(env);
        clock->set(Instant::fromUtc(2024, 5, 1, 10, 0, 0));
        device = std::make_unique<Device>(dir.path() + QStringLiteral("/a"), QStringLiteral("DEVA1234"), clock, peers,
                                          nullptr);
        device->lease(true);
        EncryptedMediaBackupService::Dependencies deps;
        deps.toLocalPath = [this](const QString& path) { return device->fileOf(path); };
        deps.authorization = &device->authorization;
        deps.decisions = &device->recovery->decisions();
        deps.remote = remote;
        backup = std::make_unique<EncryptedMediaBackupService>(std::move(deps));
        backup->setBackupFailureHook([this](const QString& path) {
            std::lock_guard lock(reportsMutex);
            reports.append(path);
        });
    }
    void TearDown() override
    {
        backup.reset();
        device.reset();
        ClinicalMediaStore::bind(nullptr);
    }

    // The erasure barrier of a patient, as the erasure commits it.
    void erase(const QString& patient)
    {
        device->db()->execute(
            QStringLiteral("INSERT INTO patient_erasure_barriers (tenant_namespace, patient_id, erased_at, version, "
                           "source_device_id, event_id) VALUES (?, ?, '2024-05-01T10:00:00.000000Z', 'v', 'DEVB', ?)"),
            {kTenant, patient, QStringLiteral("erase-") + patient});
    }
    QStringList reported()
    {
        std::lock_guard lock(reportsMutex);
        return reports;
    }

    std::shared_ptr<ArrivalEnvironment> env = std::make_shared<ArrivalEnvironment>();
    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA1234"});
    std::shared_ptr<FolderMediaBackupRemote> remote =
        std::make_shared<FolderMediaBackupRemote>(dir.path() + QStringLiteral("/drive"), testEpochKey());
    std::unique_ptr<Device> device;
    std::unique_ptr<EncryptedMediaBackupService> backup;
    std::mutex reportsMutex;
    QStringList reports;
    const QByteArray photo = QByteArrayLiteral("\xff\xd8\xff\xe0 a patient photo");
};

TEST_F(EncryptedMediaBackupServiceTest, OnlyAnAllowedPathIsUploadedAndEveryOtherDecisionIsReported)
{
    erase(QStringLiteral("P123"));
    struct Case {
        const char* name;
        QString path;
        bool leaseLapsesAtTheLock;
        bool uploaded;
        bool reported;
    };
    const Case cases[] = {
        {"allowed", ownedPath(QStringLiteral("P9")), false, true, false},
        {"erased patient", ownedPath(QStringLiteral("P123")), false, false, true},
        {"no patient to decide on", QStringLiteral("notes/loose.jpg"), false, false, true},
        {"lease lapses at the lock", ownedPath(QStringLiteral("P10")), true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device->lease(true);
        reports.clear();
        const int before = remote->uploads.load();
        if (c.leaseLapsesAtTheLock)
            env->onArrival(std::this_thread::get_id(), [this] { device->lease(false); });
        EXPECT_EQ(backup->backupMedia(c.path, photo), c.uploaded);
        EXPECT_EQ(remote->uploads.load() - before, c.uploaded ? 1 : 0);
        EXPECT_EQ(reported(), c.reported ? QStringList{c.path} : QStringList());
    }
}

// The erasure's Drive phase holds the path's remote-mutation lock. A backup that arrives there
// meanwhile decides only once it has the lock, so it sees the erasure that committed while it
// waited and never uploads the erased patient's file again.
TEST_F(EncryptedMediaBackupServiceTest, ABackupThatWaitedBehindItsPatientsErasureUploadsNothing)
{
    const QString path = ownedPath(QStringLiteral("P123"));
    std::promise<void> held;
    std::promise<void> release;
    std::promise<void> go;
    std::promise<void> arrived;
    std::shared_future<void> released = release.get_future().share();
    std::thread erasure([&] {
        ClinicalMediaStore::withRemoteMutation(path, [&] {
            held.set_value();
            released.wait();
        });
    });
    held.get_future().wait();

    bool uploaded = true;
    std::shared_future<void> started = go.get_future().share();
    std::thread worker([&] {
        started.wait();
        uploaded = backup->backupMedia(path, photo);
    });
    env->onArrival(worker.get_id(), [&] { arrived.set_value(); });
    go.set_value();
    arrived.get_future().wait();  // the backup is at the lock the erasure holds
    erase(QStringLiteral("P123"));
    release.set_value();
    erasure.join();
    worker.join();

    EXPECT_FALSE(uploaded);
    EXPECT_EQ(remote->uploads.load(), 0);
    EXPECT_FALSE(QFile::exists(remote->objectFile(path)));
    EXPECT_EQ(reported(), QStringList{path}) << "the refusal is reported, so the drainer looks at the path again";
}

}  // namespace encrypted_media_backup_service_test
