#pragma once

#include "device_crypto_environment.h"

#include <QByteArray>
#include <QString>
#include <memory>

namespace tessaro::security {

// What the capability probe found, in order; all false or empty at the start.
struct PresenceCapabilityEvidence {
    bool isUnpackaged = false;
    bool isSupported = false;
    bool createSucceeded = false;
    bool openSucceeded = false;
    bool signSucceeded = false;
    bool verifySucceeded = false;
    bool deleteSucceeded = false;
    QString algorithm;

    bool passed() const;
    // One line of ASCII JSON, keys in code-unit order, no white space, no line end.
    QByteArray toJson() const;
};

// The program's "--device-crypto-capability-probe=<path>" mode: tests end to end what
// the device keys need from user presence here. It makes a throwaway presence key in
// the TPM under a random name of its own (the person chooses a PIN for it), opens it,
// signs a random challenge (the person enters that PIN), checks the signature strictly
// and deletes the key again, then writes the evidence file. It never touches the
// installation identity, the device keys or the installation's presence key.
class CapabilityProbe {
public:
    static constexpr const char* kArgumentPrefix = "--device-crypto-capability-probe=";
    static constexpr const char* kFilePrefix = "tessaro-device-crypto-probe-";

    // 0 when every check passed, else 1 (also for a refused path, an evidence file that
    // cannot be written or any error of the run, where no evidence is written; these say
    // why in one line on standard error).
    static int runCapabilityProbe(const QString& evidencePath, std::shared_ptr<const DeviceCryptoEnvironment> environment);
    // The probe itself (steps run on the calling thread); throws on the failures that
    // end it without evidence.
    static PresenceCapabilityEvidence probe(const QString& evidencePath,
                                            const std::shared_ptr<const DeviceCryptoEnvironment>& environment);
    // Checks the path (an existing empty file "tessaro-device-crypto-probe-*.json"
    // directly in the system's temporary folder, not a link) and writes the evidence. The
    // file is opened without following links or waiting, and what was opened must be a
    // regular, empty file of this user with no other name (hard link).
    // std::runtime_error (or std::filesystem::filesystem_error) with the reason otherwise.
    static void writeEvidence(const PresenceCapabilityEvidence& evidence, const QString& evidencePath);

    // Not inside a Flatpak or Snap sandbox.
    static bool isUnpackaged();
};

}  // namespace tessaro::security
