#include "capability_probe.h"

#include "installation_identity_store.h"
#include "rs256_checks.h"
#include "tpm_pin_presence.h"

#include "runtime/secure_random.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro::security {

namespace {

namespace fs = std::filesystem;

const char* flag(bool value)
{
    return value ? "true" : "false";
}

struct NoCredential {};

[[noreturn]] void refuse(const char* reason)
{
    throw std::runtime_error(reason);
}

}  // namespace

bool PresenceCapabilityEvidence::passed() const
{
    return isUnpackaged && isSupported && createSucceeded && openSucceeded && signSucceeded && verifySucceeded
        && deleteSucceeded && algorithm == QLatin1String("RS256");
}

QByteArray PresenceCapabilityEvidence::toJson() const
{
    QByteArray out("{\"algorithm\":\"");
    out.append(algorithm.toLatin1());
    out.append("\",\"create_succeeded\":").append(flag(createSucceeded));
    out.append(",\"delete_succeeded\":").append(flag(deleteSucceeded));
    out.append(",\"is_supported\":").append(flag(isSupported));
    out.append(",\"is_unpackaged\":").append(flag(isUnpackaged));
    out.append(",\"open_succeeded\":").append(flag(openSucceeded));
    out.append(",\"sign_succeeded\":").append(flag(signSucceeded));
    out.append(",\"verify_succeeded\":").append(flag(verifySucceeded));
    out.append('}');
    return out;
}

bool CapabilityProbe::isUnpackaged()
{
    return !QFileInfo::exists(QStringLiteral("/.flatpak-info")) && qEnvironmentVariableIsEmpty("SNAP");
}

void CapabilityProbe::writeEvidence(const PresenceCapabilityEvidence& evidence, const QString& evidencePath)
{
    const fs::path path(evidencePath.toStdString());
    if (!path.is_absolute())
        refuse("probe result path is not absolute");
    const fs::path canonical = fs::weakly_canonical(path);
    const fs::path temp = fs::weakly_canonical(fs::temp_directory_path());
    const std::string name = canonical.filename().string();
    if (canonical.parent_path() != temp || name.rfind(kFilePrefix, 0) != 0 || canonical.extension() != ".json")
        refuse("probe result path is not an empty Halvyra temp file");
    // Missing files are refused here; what the name stands for is checked on the opened file
    // below, so that nothing swapped in between the checks and the open is written to.
    if (!fs::exists(fs::symlink_status(canonical)))
        refuse("probe result path is not an empty Halvyra temp file");
    // The path as given must not be a link either (weakly_canonical resolved it).
    if (fs::is_symlink(fs::symlink_status(path)) || fs::is_symlink(fs::symlink_status(canonical)))
        refuse("probe result path is unsafe");
    // O_NOFOLLOW: a link swapped in after the checks is refused, not written through.
    // O_NONBLOCK: a FIFO or device swapped in cannot hold the probe in open(). No O_TRUNC: the
    // file is only changed once it has proved to be the empty one asked for.
    const int fd = ::open(canonical.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP)  // a link
            refuse("probe result path is unsafe");
        if (errno == ENXIO)  // a FIFO without a reader
            refuse("probe result path is not an empty Halvyra temp file");
        refuse("probe evidence cannot be opened");
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        refuse("probe evidence cannot be opened");
    }
    // Another name for the same file (a hard link) or a file of another user could be read or
    // planted by someone else.
    const char* unsafe = nullptr;
    if (!S_ISREG(info.st_mode) || info.st_size != 0)
        unsafe = "probe result path is not an empty Halvyra temp file";
    else if (info.st_nlink != 1 || info.st_uid != ::geteuid())
        unsafe = "probe result path is unsafe";
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        unsafe = "probe evidence cannot be opened";
    if (unsafe) {
        ::close(fd);
        refuse(unsafe);
    }
    const QByteArray line = evidence.toJson();
    qsizetype written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.constData() + written, size_t(line.size() - written));
        if (n <= 0) {
            ::close(fd);
            refuse("probe evidence write failed");
        }
        written += n;
    }
    const bool flushed = ::fsync(fd) == 0;
    if (::close(fd) != 0 || !flushed)
        refuse("probe evidence write failed");
}

PresenceCapabilityEvidence CapabilityProbe::probe(const QString& evidencePath,
                                                  const std::shared_ptr<const DeviceCryptoEnvironment>& environment)
{
    PresenceCapabilityEvidence evidence;
    evidence.isUnpackaged = isUnpackaged();
    const QString name = InstallationIdentityStore::generatePresenceCredentialName();
    TpmPinPresence presence(environment);
    bool credentialMade = false;
    try {
        evidence.isSupported = presence.isSupported();
        if (!evidence.isUnpackaged || !evidence.isSupported)
            throw NoCredential();  // no credential is made, so no clean-up runs
        credentialMade = true;  // from here on the clean-up runs, whatever happens
        const std::optional<TpmPinPresence::Status> created =
            presence.createCredential(name, TpmPinPresence::kCreateLimit);
        if (!created) {
            // Timed out: whatever the creation left behind goes.
            try {
                presence.removeCredential(name);
            } catch (...) {
            }
            throw std::runtime_error("probe Windows Hello operation timed out");
        }
        evidence.createSucceeded = *created == TpmPinPresence::Status::success;
        if (!evidence.createSucceeded)
            throw std::runtime_error("probe credential creation failed");
        TpmKeyBlob blob;
        evidence.openSucceeded = presence.openCredential(name, &blob) == TpmPinPresence::Status::success;
        if (!evidence.openSucceeded)
            throw std::runtime_error("probe credential open failed");
        const QByteArray spki = TpmPinPresence::publicKeyOf(blob);
        if (!Rs256Checks::isRsa2048Spki(spki))
            throw std::runtime_error("probe public key is not RSA-2048 SPKI");
        QByteArray challenge;
        try {
            challenge = SecureRandom::bytes(32);
        } catch (...) {
            throw std::runtime_error("probe challenge generation failed");
        }
        const TpmPinPresence::SignOutcome signed_ =
            presence.requestSignature(blob, challenge, TpmPinPresence::kCreateLimit);
        if (signed_.timedOut)
            throw std::runtime_error("probe Windows Hello operation timed out");
        evidence.signSucceeded = signed_.status == TpmPinPresence::Status::success;
        if (!evidence.signSucceeded)
            throw std::runtime_error("probe signing failed");
        QByteArray tampered = challenge;
        tampered[0] = char(tampered[0] ^ 0x01);
        const bool shapeOk = Rs256Checks::isRsa2048Spki(spki) && signed_.signature.size() == 256;
        evidence.verifySucceeded = shapeOk
            && Rs256Checks::verifyRs256(spki, challenge, signed_.signature, Rs256Checks::Padding::pkcs1v15)
            && !Rs256Checks::verifyRs256(spki, tampered, signed_.signature, Rs256Checks::Padding::pkcs1v15)
            && !Rs256Checks::verifyRs256(spki, challenge, signed_.signature, Rs256Checks::Padding::pss);
        if (evidence.verifySucceeded)
            evidence.algorithm = QStringLiteral("RS256");
    } catch (const NoCredential&) {
    } catch (const std::exception&) {
        // Only the flags tell what failed; the clean-up follows.
    }
    if (credentialMade) {
        try {
            presence.removeCredential(name);
            evidence.deleteSucceeded = presence.openCredential(name) == TpmPinPresence::Status::notFound;
        } catch (...) {
            evidence.deleteSucceeded = false;
        }
    }
    writeEvidence(evidence, evidencePath);
    return evidence;
}

int CapabilityProbe::runCapabilityProbe(const QString& evidencePath,
                                        std::shared_ptr<const DeviceCryptoEnvironment> environment)
{
    if (!evidencePath.startsWith(u'/')) {
        std::fprintf(stderr, "Halvyra: capability probe: probe result path is not absolute; no evidence was written\n");
        return 1;
    }
    struct Shared {
        std::mutex mutex;
        bool done = false;
        bool failed = true;
        std::string error;
        PresenceCapabilityEvidence evidence;
    };
    auto shared = std::make_shared<Shared>();
    // The probe runs on a worker while this thread keeps its event loop turning, so
    // that the PIN dialog can be shown and answered.
    std::thread worker([shared, evidencePath, environment] {
        PresenceCapabilityEvidence evidence;
        bool failed = false;
        std::string error;
        try {
            evidence = probe(evidencePath, environment);
        } catch (const std::exception& e) {
            failed = true;
            error = e.what();
        } catch (...) {
            failed = true;
            error = "probe failed";
        }
        std::lock_guard lock(shared->mutex);
        shared->evidence = evidence;
        shared->failed = failed;
        shared->error = std::move(error);
        shared->done = true;
    });
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        std::lock_guard lock(shared->mutex);
        if (shared->done)
            loop.quit();
    });
    poll.start(20);
    loop.exec();
    worker.join();
    // A refused path or a run that ended without evidence says why, on one line (the reasons
    // are fixed texts or file-system errors: no key material).
    if (shared->failed)
        std::fprintf(stderr, "Halvyra: capability probe: %s; no evidence was written\n", shared->error.c_str());
    return !shared->failed && shared->evidence.passed() ? 0 : 1;
}

}  // namespace tessaro::security
