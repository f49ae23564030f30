#pragma once

#include <sys/resource.h>

#include "services/media/clinical_media_environment.h"
#include "services/media/clinical_media_store.h"

#include "runtime/byte_codecs.h"
#include "services/security/crypto_primitives.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <mutex>

// A clinic database service as the media store sees it, held in memory: the key
// setting, the handle and its generation, and the restore flags, all switchable.
class FakeMediaEnvironment : public ClinicalMediaEnvironment {
public:
    std::optional<QString> readMediaKeyText() override
    {
        std::lock_guard lock(mutex);
        ++reads;
        return keyText;
    }
    void storeMediaKeyText(const QString& base64) override
    {
        std::lock_guard lock(mutex);
        ++stores;
        if (!dropWrites)
            keyText = base64;
    }
    bool admitsClinicalMediaMutations() override { return open.load(); }
    bool tenantBindingTransitionActive() override { return rebinding.load(); }
    bool awaitsRestoreRecovery() override { return recovery.load(); }
    std::uintptr_t databaseHandleIdentity() override { return handle.load(); }
    std::uint64_t readBindingGeneration() override { return generation.load(); }

    std::mutex mutex;
    std::optional<QString> keyText;
    bool dropWrites = false;
    int reads = 0;
    int stores = 0;
    std::atomic<bool> open{true};
    std::atomic<bool> rebinding{false};
    std::atomic<bool> recovery{false};
    std::atomic<std::uintptr_t> handle{1};
    std::atomic<std::uint64_t> generation{1};
};

// Binds a fresh environment (and so a fresh key) for each test.
struct MediaStoreBinding {
    std::shared_ptr<FakeMediaEnvironment> env = std::make_shared<FakeMediaEnvironment>();
    MediaStoreBinding() { ClinicalMediaStore::bind(env); }
    ~MediaStoreBinding() { ClinicalMediaStore::bind(nullptr); }
};

inline QByteArray readAll(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Puts bytes at a path as another program (or an older build) would: plain, in place.
inline void writeRaw(const QString& file, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

inline QString hex(QByteArrayView bytes) { return ByteCodecs::hexEncode(CryptoPrimitives::sha256(bytes)); }

// Grows a file to the given length with a sparse tail (no disk blocks, no memory): a sealed
// file stays sealed at its head, as a damaged or planted file would look.
inline void growSparse(const QString& file, qint64 length)
{
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.resize(length));
}

// The peak resident memory of this process so far, in bytes (a high-water mark: a read that
// allocated a large buffer and touched it leaves it raised).
inline qint64 peakResidentBytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}
