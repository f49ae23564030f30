// The Drive backup of one media file: the path's publication decision is taken under the path's
// remote-mutation lock, so a backup that waited there behind an erasure of its patient sees the
// erasure; every decision other than allow refuses the upload and reports the path as a backup
// failure, while a lapsed lease refuses without a report.
//
// A restore from Drive, alone or staged and published with others, looks at the local file
// before it writes the restored copy and again under the file's publication lock: a file that
// already holds the bytes is left as it is, a missing, empty or cut-short one is replaced, a
// different one only when it is this device's recorded publication of the path; anything else,
// and any change in between, is refused with nothing placed and nothing left behind. A Drive
// copy of more than 15 MiB is refused; restores log what they restored and the type of what
// failed.
//
// Queued backups wake a single-flight worker: requests that arrive during its drain make it
// drain once more, a full page makes it go on; a failed enqueue answers false.

#include "support/media_clinic_device.h"

#include "services/media/clinical_media_content_hash.h"
#include "services/media/encrypted_media_backup_service.h"
#include "services/media/local_media_publication.h"
#include "services/media/local_media_reads.h"
#include "services/media/media_publication_decisions.h"
#include "services/media/media_test_environment.h"

#include "runtime/debug_log.h"
#include "runtime/state_error.h"

#include <QDirIterator>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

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

// The "[MediaBackup] " debug lines written while it lives.
class MediaBackupLines {
public:
    MediaBackupLines()
    {
        DebugLog::setSink([this](const QString& line) {
            if (!line.startsWith(QLatin1String("[MediaBackup] ")))
                return;
            std::lock_guard lock(_mutex);
            _lines.append(line);
        });
        DebugLog::setEnabled(true);
    }
    ~MediaBackupLines()
    {
        DebugLog::setEnabled(false);
        DebugLog::setSink(nullptr);
    }
    MediaBackupLines(const MediaBackupLines&) = delete;
    MediaBackupLines& operator=(const MediaBackupLines&) = delete;
    QStringList take()
    {
        std::lock_guard lock(_mutex);
        return std::exchange(_lines, {});
    }

private:
    std::mutex _mutex;
    QStringList _lines;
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
        deps.emit = [this](const QString& type, const QString& path) {
            std::lock_guard lock(reportsMutex);
            emitted.append(type + u' ' + path);
        };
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

    // The path's local file, sealed as this device's store keeps it.
    void putLocal(const QString& path, const QByteArray& plain)
    {
        writeRaw(device->fileOf(path), ClinicalMediaStore::seal(path, plain));
    }
    // Records the path's local file as this device's committed publication of `plain`.
    void recordPublication(const QString& path, const QByteArray& plain)
    {
        LocalMediaPublication::record(*device->db(), clinicalMediaContentHash(plain), path,
                                      LocalMediaPublication::captureSealedHash(device->fileOf(path)));
    }
    std::optional<QByteArray> localPlain(const QString& path)
    {
        const auto plain = LocalMediaReads::read(device->fileOf(path), path);
        return plain ? std::optional<QByteArray>(plain->view().toByteArray()) : std::nullopt;
    }
    // Staged copies, kept links and markers still in the data root.
    QStringList stagedLeftovers()
    {
        QStringList out;
        QDirIterator it(device->root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString f = it.next();
            if (f.contains(QStringLiteral(".incoming-")))
                out.append(f);
        }
        return out;
    }

    // What one restore's publish step was given.
    struct Publish {
        int calls = 0;
        std::optional<QString> sealedHash;
    };
    // A restore of the Drive copy through a publish step that places the file and commits.
    MediaRestoreOutcome restoreOne(const QString& path, const QString& hash, Publish& publish, bool accepted = true)
    {
        EncryptedMediaBackupService::RestoreOptions options;
        options.expectedContentHash = hash;
        options.expectedHashIsAcceptedVersion = accepted;
        options.publishIfCurrent = [&publish](const MediaRestorePublication& p) {
            ++publish.calls;
            publish.sealedHash = p.sealedHash;
            p();
            if (p.settle)
                p.settle();
            return true;
        };
        return backup->restoreMediaOutcome(path, options);
    }
    // Restores staged one by one and published together, as the drain does, through a batch
    // publish step that places every file it is given and commits. The staged restores are
    // dropped before it returns.
    std::vector<MediaRestoreOutcome> restoreStaged(const QStringList& paths, const QList<QString>& hashes,
                                                   std::vector<Publish>& publish,
                                                   const std::function<void()>& beforePublication = {})
    {
        std::vector<MediaRestoreOutcome> outcomes(std::size_t(paths.size()), MediaRestoreOutcome::unavailable);
        publish.assign(std::size_t(paths.size()), Publish{});
        std::vector<std::shared_ptr<StagedMediaRestore>> staged;
        std::vector<std::size_t> of;  // staged index -> path index
        for (qsizetype i = 0; i < paths.size(); ++i) {
            auto result = backup->stageRestore(paths[i], hashes[i]);
            if (auto* restore = std::get_if<std::shared_ptr<StagedMediaRestore>>(&result)) {
                staged.push_back(*restore);
                of.push_back(std::size_t(i));
            } else {
                outcomes[std::size_t(i)] = std::get<MediaRestoreOutcome>(result);
            }
        }
        if (beforePublication)
            beforePublication();
        const auto published = backup->publishStagedRestores(
            staged, [&](const std::vector<MediaRestorePublication>& publications, const std::vector<std::size_t>& which,
                        const std::function<void(const std::vector<std::size_t>&)>& placeAccepted) {
                std::vector<std::size_t> all(publications.size());
                std::iota(all.begin(), all.end(), std::size_t(0));
                placeAccepted(all);
                for (std::size_t j = 0; j < publications.size(); ++j) {
                    Publish& p = publish[of[which[j]]];
                    ++p.calls;
                    p.sealedHash = publications[j].sealedHash;
                    if (publications[j].settle)
                        publications[j].settle();
                }
                return std::vector<bool>(publications.size(), true);
            });
        for (std::size_t k = 0; k < staged.size(); ++k)
            outcomes[of[k]] = published[k];
        return outcomes;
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
    QStringList emitted;
    const QByteArray photo = QByteArrayLiteral("\xff\xd8\xff\xe0 a patient photo");
    const QByteArray older = QByteArrayLiteral("\xff\xd8\xff\xe0 an earlier photo of the patient");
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

// What the local file is decides whether the Drive copy may take its place, for a restore of its
// own and for one staged and published with others.
TEST_F(EncryptedMediaBackupServiceTest, ARestoreReplacesOnlyAMissingCutShortOrRecordedLocalFileAndKeepsACurrentOne)
{
    enum class After { replaced, unchanged };
    struct Case {
        const char* name;
        std::function<void(const QString& path)> local;
        bool acceptedVersion;
        MediaRestoreOutcome outcome;
        After after;
    };
    const QByteArray stub = ClinicalMediaStore::kMagic + QByteArray(12, '\x01');  // 20 bytes
    const Case cases[] = {
        {"no local file", [](const QString&) {}, true, MediaRestoreOutcome::restored, After::replaced},
        {"an empty local file", [&](const QString& p) { writeRaw(device->fileOf(p), QByteArray()); }, true,
         MediaRestoreOutcome::restored, After::replaced},
        {"a sealed file cut short at 20 bytes", [&](const QString& p) { writeRaw(device->fileOf(p), stub); }, true,
         MediaRestoreOutcome::restored, After::replaced},
        {"the same photo already", [&](const QString& p) { putLocal(p, photo); }, true, MediaRestoreOutcome::restored,
         After::unchanged},
        {"an earlier photo that is the recorded publication",
         [&](const QString& p) {
             putLocal(p, older);
             recordPublication(p, older);
         },
         true, MediaRestoreOutcome::restored, After::replaced},
        {"an earlier photo that is not the recorded publication", [&](const QString& p) { putLocal(p, older); }, true,
         MediaRestoreOutcome::publicationRefused, After::unchanged},
        {"an earlier photo recorded with other content",
         [&](const QString& p) {
             putLocal(p, older);
             recordPublication(p, photo);
         },
         true, MediaRestoreOutcome::publicationRefused, After::unchanged},
        {"a sealed file that does not open",
         [&](const QString& p) { writeRaw(device->fileOf(p), ClinicalMediaStore::kMagic + QByteArray(100, '\x02')); },
         true, MediaRestoreOutcome::publicationRefused, After::unchanged},
        {"the recorded publication, without an accepted version",
         [&](const QString& p) {
             putLocal(p, older);
             recordPublication(p, older);
         },
         false, MediaRestoreOutcome::publicationRefused, After::unchanged},
    };
    const QString hash = clinicalMediaContentHash(photo);
    QStringList stagedPaths;
    QList<QString> stagedHashes;
    QList<const Case*> stagedCases;
    QMap<QString, QByteArray> before;
    int n = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A restore of its own.
        const QString path = ownedPath(QStringLiteral("P%1").arg(++n));
        remote->plant(path, photo);
        c.local(path);
        const QByteArray was = readAll(device->fileOf(path));
        emitted.clear();
        Publish publish;
        EXPECT_EQ(restoreOne(path, hash, publish, c.acceptedVersion), c.outcome);
        EXPECT_TRUE(stagedLeftovers().isEmpty());
        if (c.outcome == MediaRestoreOutcome::restored) {
            EXPECT_EQ(publish.calls, 1);
            EXPECT_EQ(emitted, QStringList{QStringLiteral("file_downloaded ") + path});
        } else {
            EXPECT_EQ(publish.calls, 0) << "refused before the publish step";
            EXPECT_TRUE(emitted.isEmpty());
        }
        if (c.after == After::replaced) {
            EXPECT_EQ(localPlain(path), photo);
            EXPECT_EQ(publish.sealedHash, LocalMediaPublication::captureSealedHash(device->fileOf(path)))
                << "the new file's seal is recorded";
        } else {
            EXPECT_EQ(readAll(device->fileOf(path)), was) << "not renamed over, not resealed";
            EXPECT_EQ(publish.sealedHash, std::nullopt);
        }
        if (!c.acceptedVersion)
            continue;  // a staged restore always has its accepted version
        const QString other = ownedPath(QStringLiteral("P%1").arg(n + 100));
        remote->plant(other, photo);
        c.local(other);
        before.insert(other, readAll(device->fileOf(other)));
        stagedPaths.append(other);
        stagedHashes.append(hash);
        stagedCases.append(&c);
    }

    // The same local files for restores staged one by one and published in one batch: each one's
    // refusal leaves the others.
    emitted.clear();
    std::vector<Publish> publish;
    const std::vector<MediaRestoreOutcome> outcomes = restoreStaged(stagedPaths, stagedHashes, publish);
    QStringList downloaded;
    for (qsizetype i = 0; i < stagedPaths.size(); ++i) {
        const Case& c = *stagedCases[i];
        const QString& path = stagedPaths[i];
        SCOPED_TRACE(std::string("staged: ") + c.name);
        EXPECT_EQ(outcomes[std::size_t(i)], c.outcome);
        EXPECT_EQ(publish[std::size_t(i)].calls, c.outcome == MediaRestoreOutcome::restored ? 1 : 0);
        if (c.outcome == MediaRestoreOutcome::restored)
            downloaded.append(QStringLiteral("file_downloaded ") + path);
        if (c.after == After::replaced) {
            EXPECT_EQ(localPlain(path), photo);
            EXPECT_EQ(publish[std::size_t(i)].sealedHash, LocalMediaPublication::captureSealedHash(device->fileOf(path)));
        } else {
            EXPECT_EQ(readAll(device->fileOf(path)), before.value(path));
            EXPECT_EQ(publish[std::size_t(i)].sealedHash, std::nullopt);
        }
    }
    EXPECT_EQ(emitted, downloaded);
    EXPECT_TRUE(stagedLeftovers().isEmpty());
}

// The local file is looked at again under its publication lock: whatever came, went or changed
// since the restore looked at it first refuses the publication, and the file stays as the other
// writer left it.
TEST_F(EncryptedMediaBackupServiceTest, ALocalFileThatChangesBeforeThePublicationRefusesIt)
{
    const QByteArray third = QByteArrayLiteral("\xff\xd8\xff\xe0 a photo another writer put there");
    const QByteArray stub = ClinicalMediaStore::kMagic + QByteArray(12, '\x01');
    struct Case {
        const char* name;
        std::function<void(const QString& path)> first;
        std::function<void(const QString& path)> meanwhile;
    };
    const Case cases[] = {
        {"missing, then a file appears", [](const QString&) {}, [&](const QString& p) { putLocal(p, photo); }},
        {"the same photo, then another one", [&](const QString& p) { putLocal(p, photo); },
         [&](const QString& p) { putLocal(p, third); }},
        {"the recorded publication, then another file",
         [&](const QString& p) {
             putLocal(p, older);
             recordPublication(p, older);
         },
         [&](const QString& p) { putLocal(p, older); }},
        {"the recorded publication, then removed",
         [&](const QString& p) {
             putLocal(p, older);
             recordPublication(p, older);
         },
         [&](const QString& p) { QFile::remove(device->fileOf(p)); }},
        {"a cut-short sealed file, then another one", [&](const QString& p) { writeRaw(device->fileOf(p), stub); },
         [&](const QString& p) { writeRaw(device->fileOf(p), ClinicalMediaStore::kMagic + QByteArray(12, '\x03')); }},
    };
    const QString hash = clinicalMediaContentHash(photo);
    int n = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Alone: the other writer comes while the restore waits for the file's lock.
        const QString path = ownedPath(QStringLiteral("P%1").arg(++n));
        remote->plant(path, photo);
        c.first(path);
        QByteArray left;
        bool came = false;
        env->onArrival(std::this_thread::get_id(), [&] {
            c.meanwhile(path);
            left = readAll(device->fileOf(path));
            came = true;
        });
        Publish publish;
        EXPECT_EQ(restoreOne(path, hash, publish), MediaRestoreOutcome::publicationRefused);
        env->onArrival(std::this_thread::get_id(), nullptr);
        EXPECT_TRUE(came) << "the other writer came at the lock";
        EXPECT_EQ(publish.calls, 0);
        EXPECT_EQ(readAll(device->fileOf(path)), left);
        EXPECT_TRUE(stagedLeftovers().isEmpty()) << "the staged copy is removed";

        // Staged: the other writer comes before the batch is published; a second restore in the
        // batch is published all the same.
        const QString changed = ownedPath(QStringLiteral("P%1").arg(n + 100));
        const QString untouched = ownedPath(QStringLiteral("P%1").arg(n + 200));
        remote->plant(changed, photo);
        remote->plant(untouched, photo);
        c.first(changed);
        std::vector<Publish> published;
        const std::vector<MediaRestoreOutcome> outcomes =
            restoreStaged({changed, untouched}, {hash, hash}, published, [&] {
                c.meanwhile(changed);
                left = readAll(device->fileOf(changed));
            });
        EXPECT_EQ(outcomes, (std::vector<MediaRestoreOutcome>{MediaRestoreOutcome::publicationRefused,
                                                              MediaRestoreOutcome::restored}));
        EXPECT_EQ(published[0].calls, 0);
        EXPECT_EQ(readAll(device->fileOf(changed)), left);
        EXPECT_EQ(localPlain(untouched), photo);
        EXPECT_TRUE(stagedLeftovers().isEmpty());
    }
}

// A Drive copy that opens to more than 15 MiB is refused for publication (not a failed
// transfer), alone and staged, and nothing is written.
TEST_F(EncryptedMediaBackupServiceTest, ADriveCopyOfMoreThan15MiBIsRefusedForPublication)
{
    const QString path = ownedPath(QStringLiteral("P501"));
    const QByteArray big(EncryptedMediaBackupService::kMaximumBytes + 1, 'x');
    remote->plant(path, big);
    const QString hash = clinicalMediaContentHash(big);
    Publish publish;
    EXPECT_EQ(restoreOne(path, hash, publish), MediaRestoreOutcome::publicationRefused);
    EXPECT_EQ(publish.calls, 0);
    std::vector<Publish> staged;
    EXPECT_EQ(restoreStaged({path}, {hash}, staged),
              std::vector<MediaRestoreOutcome>{MediaRestoreOutcome::publicationRefused});
    EXPECT_EQ(staged[0].calls, 0);
    EXPECT_FALSE(QFile::exists(device->fileOf(path)));
    EXPECT_TRUE(stagedLeftovers().isEmpty());
    EXPECT_TRUE(emitted.isEmpty());
}

// Each restored file writes one debug line; a failed restore names the failure's type and
// nothing of the patient's; a lapsed lease writes nothing.
TEST_F(EncryptedMediaBackupServiceTest, RestoresLogWhatTheyRestoredAndTheTypeOfWhatFailed)
{
    MediaBackupLines lines;
    const QString restoredLine = QStringLiteral("[MediaBackup] restored one file from Drive");
    const QString hash = clinicalMediaContentHash(photo);
    const QString path = ownedPath(QStringLiteral("P601"));
    const QString other = ownedPath(QStringLiteral("P602"));
    remote->plant(path, photo);
    remote->plant(other, photo);
    Publish publish;
    std::vector<Publish> staged;

    // Drive fails: alone and staged.
    remote->failDownloads = true;
    EXPECT_EQ(restoreOne(path, hash, publish), MediaRestoreOutcome::unavailable);
    EXPECT_EQ(restoreStaged({other}, {hash}, staged), std::vector<MediaRestoreOutcome>{MediaRestoreOutcome::unavailable});
    remote->failDownloads = false;
    const QStringList failures = lines.take();
    EXPECT_EQ(failures, QStringList(2, QStringLiteral("[MediaBackup] restore failed (StateError)")));
    for (const QString& line : failures)
        EXPECT_FALSE(line.contains(QStringLiteral("P60"))) << line.toStdString();

    // The lease lapses during the download.
    remote->duringDownload = [this](const QString&) { device->lease(false); };
    EXPECT_EQ(restoreOne(path, hash, publish), MediaRestoreOutcome::unavailable);
    remote->duringDownload = nullptr;
    device->lease(true);
    EXPECT_EQ(lines.take(), QStringList());

    // Restored: alone, then two staged and published together.
    EXPECT_EQ(restoreOne(path, hash, publish), MediaRestoreOutcome::restored);
    EXPECT_EQ(lines.take(), QStringList{restoredLine});
    const QString third = ownedPath(QStringLiteral("P603"));
    remote->plant(third, photo);
    EXPECT_EQ(restoreStaged({other, third}, {hash, hash}, staged),
              (std::vector<MediaRestoreOutcome>{MediaRestoreOutcome::restored, MediaRestoreOutcome::restored}));
    EXPECT_EQ(lines.take(), QStringList(2, restoredLine));
}

// The backup worker of a service whose drains the test scripts: drain n answers report n of the
// script (then an empty report) and first runs the case's step; every wake task runs on a thread
// of its own, which the test joins.
class BackupWorkerTest : public EncryptedMediaBackupServiceTest {
protected:
    // Opened once, at the latest when the test leaves it, so a drain held on it always ends.
    struct Latch {
        std::promise<void> promise;
        std::shared_future<void> future = promise.get_future().share();
        bool opened = false;
        void open()
        {
            if (!std::exchange(opened, true))
                promise.set_value();
        }
        ~Latch() { open(); }
    };

    void SetUp() override
    {
        EncryptedMediaBackupServiceTest::SetUp();
        EncryptedMediaBackupService::Dependencies deps;
        deps.toLocalPath = [this](const QString& path) { return device->fileOf(path); };
        deps.authorization = &device->authorization;
        deps.decisions = &device->recovery->decisions();
        deps.remote = remote;
        deps.enqueueForPath = [this](const QString& path, const QString& hash) {
            std::lock_guard lock(mutex);
            enqueued.append(path + u' ' + hash);
            return enqueue ? enqueue() : true;
        };
        deps.drainQueue = [this](int limit) {
            EXPECT_EQ(limit, 25);
            MediaRecoveryDrainReport report;
            std::function<void()> step;
            {
                std::lock_guard lock(mutex);
                if (std::size_t(drains) < script.size())
                    report = script[std::size_t(drains)];
                ++drains;
                step = std::exchange(beforeDrain, nullptr);
            }
            if (step)
                step();
            return report;
        };
        deps.runWorker = [this](std::function<void()> task) { tasks.emplace_back(std::move(task)); };
        worker = std::make_unique<EncryptedMediaBackupService>(std::move(deps));
    }
    void TearDown() override
    {
        joinTasks();
        worker.reset();
        EncryptedMediaBackupServiceTest::TearDown();
    }
    void joinTasks()
    {
        for (std::thread& t : tasks)
            if (t.joinable())
                t.join();
    }
    int drainCount()
    {
        std::lock_guard lock(mutex);
        return drains;
    }
    bool queue(const QString& path)
    {
        return worker->queueBackup(path, clinicalMediaContentHash(photo));
    }

    std::mutex mutex;
    std::vector<MediaRecoveryDrainReport> script;
    std::function<void()> beforeDrain;  // run by the next drain
    std::function<bool()> enqueue;      // the enqueue's answer (none: true)
    QStringList enqueued;
    int drains = 0;
    std::vector<std::thread> tasks;  // one per wake task started
    std::unique_ptr<EncryptedMediaBackupService> worker;
};

TEST_F(BackupWorkerTest, RequestsDuringADrainMakeItDrainOnceMoreAndStartNoSecondTask)
{
    // The first drain waits on a latch until the test has made its two requests.
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> inDrain = entered->get_future();
    Latch latch;
    script = {MediaRecoveryDrainReport{2, 2}};
    beforeDrain = [entered, released = latch.future] {
        entered->set_value();
        released.wait();
    };
    ASSERT_TRUE(queue(ownedPath(QStringLiteral("P1"))));
    ASSERT_EQ(tasks.size(), 1u);
    inDrain.wait();
    EXPECT_TRUE(queue(ownedPath(QStringLiteral("P2"))));
    EXPECT_TRUE(queue(ownedPath(QStringLiteral("P3"))));
    EXPECT_EQ(tasks.size(), 1u) << "no second wake task while one runs";
    latch.open();
    joinTasks();
    EXPECT_EQ(drainCount(), 2) << "the two requests during the drain lead to exactly one more";
    EXPECT_EQ(enqueued.size(), 3);

    // Once the task has ended, the next request starts a new one.
    EXPECT_TRUE(queue(ownedPath(QStringLiteral("P4"))));
    EXPECT_EQ(tasks.size(), 2u);
    joinTasks();
    EXPECT_EQ(drainCount(), 3);
}

TEST_F(BackupWorkerTest, AFullPageDrainsAgainAndAStopALapsedLeaseOrAFailureEndsTheTask)
{
    MediaRecoveryDrainReport stopped{25, 25};
    stopped.stoppedEarly = true;
    const struct {
        const char* name;
        std::vector<MediaRecoveryDrainReport> script;
        std::function<void()> beforeDrain;
        int drains;
    } cases[] = {
        {"25 of 25 recovered, then a short page", {{25, 25}, {3, 3}}, {}, 2},
        {"24 of 25 recovered", {{25, 24}}, {}, 1},
        {"fewer than 25 attempted", {{7, 7}}, {}, 1},
        {"stopped for want of a lease", {stopped}, {}, 1},
        {"the lease lapses during a full page", {{25, 25}}, [this] { device->lease(false); }, 1},
        {"the drain fails", {{25, 25}}, [] { throw StateError(QStringLiteral("database_changed")); }, 1},
    };
    std::size_t started = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device->lease(true);
        {
            std::lock_guard lock(mutex);
            drains = 0;
            script = c.script;
            beforeDrain = c.beforeDrain;
        }
        EXPECT_TRUE(queue(ownedPath(QStringLiteral("P7"))));
        EXPECT_EQ(tasks.size(), ++started) << "the previous task ended, so this request starts one";
        joinTasks();
        EXPECT_EQ(drainCount(), c.drains);
    }
}

// A refused or failed enqueue answers false and wakes nothing; without a lease the entry is
// queued for the sweep and no worker starts; paths and hashes out of form queue nothing.
TEST_F(BackupWorkerTest, QueueBackupAnswersFalseForEveryFailureAndWakesOnlyUnderALease)
{
    const struct {
        const char* name;
        bool lease;
        std::function<bool()> enqueue;
        bool answer;
        bool woken;
    } cases[] = {
        {"queued under a lease", true, [] { return true; }, true, true},
        {"queued without a lease", false, [] { return true; }, true, false},
        {"refused", true, [] { return false; }, false, false},
        {"the database fails", true, []() -> bool { throw StateError(QStringLiteral("database_changed")); }, false, false},
        {"the database fails without a lease", false, []() -> bool { throw StateError(QStringLiteral("x")); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device->lease(c.lease);
        enqueue = c.enqueue;
        const std::size_t before = tasks.size();
        bool answer = !c.answer;
        EXPECT_NO_THROW(answer = queue(ownedPath(QStringLiteral("P8"))));
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(tasks.size() - before, c.woken ? 1u : 0u);
        joinTasks();
    }

    device->lease(true);
    enqueue = nullptr;
    enqueued.clear();
    const std::size_t before = tasks.size();
    const QString hash = clinicalMediaContentHash(photo);
    EXPECT_FALSE(worker->queueBackup(ownedPath(QStringLiteral("P8")), hash.toUpper()));
    EXPECT_FALSE(worker->queueBackup(QStringLiteral("../outside.jpg"), hash));
    EXPECT_FALSE(worker->queueBackup(QString(), hash));
    // A document kept as text has no file to back up.
    EXPECT_FALSE(worker->queueBackup(QStringLiteral("text_payload"), hash));
    EXPECT_TRUE(enqueued.isEmpty());
    EXPECT_EQ(tasks.size(), before);
}

}  // namespace encrypted_media_backup_service_test
