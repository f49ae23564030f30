#include "services/media/incoming_media_file.h"

#include "runtime/state_error.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_media_publication.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<quint64> gIncomingCounter{0};
std::mutex gIncomingHookMutex;
std::function<void(const QString&)> gIncomingHook;

const QString kIncomingInfix = QStringLiteral(".incoming-");
const QString kIncomingKeptSuffix = QStringLiteral(".kept");
// Left beside a final path that had no file before: the replacement is new there.
const QString kIncomingAbsentSuffix = QStringLiteral(".absent");

void incomingStep(const QString& name)
{
    std::function<void(const QString&)> hook;
    {
        std::lock_guard lock(gIncomingHookMutex);
        hook = gIncomingHook;
    }
    if (hook)
        hook(name);
}

void syncIncomingFolder(const QString& file)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool renameIncoming(const QString& from, const QString& to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

}  // namespace

void IncomingMediaFile::setStepHook(std::function<void(const QString& step)> hook)
{
    std::lock_guard lock(gIncomingHookMutex);
    gIncomingHook = std::move(hook);
}

IncomingMediaFile::IncomingMediaFile(QString finalFile, QString relativePath, QByteArrayView plaintext)
    : _final(std::move(finalFile)), _relative(std::move(relativePath))
{
    const QString stamp = QString::number(QDateTime::currentMSecsSinceEpoch() * 1000) + u'-'
                          + QString::number(gIncomingCounter.fetch_add(1));
    _temporary = _final + kIncomingInfix + stamp;
    _kept = _temporary + kIncomingKeptSuffix;
    _absent = _temporary + kIncomingAbsentSuffix;
    QDir().mkpath(QFileInfo(_final).absolutePath());
    const QByteArray bytes = ClinicalMediaStore::shouldSeal(_relative) ? ClinicalMediaStore::seal(_relative, plaintext)
                                                                       : plaintext.toByteArray();
    QFile out(_temporary);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size() || !out.flush()
        || ::fsync(out.handle()) != 0) {
        out.close();
        QFile::remove(_temporary);
        throw StateError(QStringLiteral("clinical_media_write_failed"));
    }
    out.close();
    incomingStep(QStringLiteral("incoming_written"));
}

IncomingMediaFile::~IncomingMediaFile()
{
    QFile::remove(_temporary);
}

std::optional<QString> IncomingMediaFile::sealedHash() const
{
    return LocalMediaPublication::captureSealedHash(_temporary);
}

MediaRestorePublication IncomingMediaFile::publication(std::optional<QString> sealedHash, std::function<void()> afterPlace,
                                                       bool place)
{
    MediaRestorePublication p;
    p.sealedHash = std::move(sealedHash);
    const QString temporary = _temporary;
    const QString finalFile = _final;
    const QString kept = _kept;
    const QString absent = _absent;
    auto hadOriginal = std::make_shared<bool>(false);
    auto placed = std::make_shared<bool>(false);
    p.callback = [=] {
        if (place) {
            if (QFileInfo::exists(finalFile)) {
                QFile::remove(kept);
                if (::link(QFile::encodeName(finalFile).constData(), QFile::encodeName(kept).constData()) != 0)
                    throw StateError(QStringLiteral("clinical_media_write_failed"));
                *hadOriginal = true;
            } else {
                QFile marker(absent);
                if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate))
                    throw StateError(QStringLiteral("clinical_media_write_failed"));
                marker.close();
            }
            syncIncomingFolder(finalFile);
            if (!renameIncoming(temporary, finalFile))
                throw StateError(QStringLiteral("clinical_media_write_failed"));
            *placed = true;
            syncIncomingFolder(finalFile);
            incomingStep(QStringLiteral("incoming_renamed"));
        }
        if (afterPlace)
            afterPlace();
    };
    p.undo = [=] {
        if (!*placed)
            return;
        if (*hadOriginal)
            renameIncoming(kept, finalFile);
        else
            QFile::remove(finalFile);
        QFile::remove(absent);
        syncIncomingFolder(finalFile);
    };
    p.settle = [=] {
        incomingStep(QStringLiteral("incoming_committed"));
        QFile::remove(kept);
        QFile::remove(absent);
    };
    return p;
}

bool IncomingMediaFile::isLeftoverName(QStringView fileName)
{
    return fileName.contains(kIncomingInfix);
}

int IncomingMediaFile::resolveLeftovers(const QString& root, const std::function<bool(const QString& finalFile)>& committed)
{
    int resolved = 0;
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return 0;
    QStringList found;
    QDirIterator it(root, {QStringLiteral("*") + kIncomingInfix + QStringLiteral("*")}, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    for (const QString& file : found) {
        const qsizetype at = file.lastIndexOf(kIncomingInfix);
        const QString finalFile = file.left(at);
        if (file.endsWith(kIncomingKeptSuffix) || file.endsWith(kIncomingAbsentSuffix)) {
            bool done = false;
            try {
                done = committed && committed(finalFile);
            } catch (...) {
                done = false;
            }
            if (done)
                QFile::remove(file);
            else if (file.endsWith(kIncomingKeptSuffix))
                renameIncoming(file, finalFile);
            else {
                QFile::remove(finalFile);
                QFile::remove(file);
            }
        } else {
            QFile::remove(file);
        }
        ++resolved;
    }
    return resolved;
}
