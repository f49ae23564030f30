#pragma once

#include "runtime/clock.h"
#include "services/clinical_resources/clinical_resource_capability_receipt.h"

#include <QMap>
#include <QString>
#include <functional>
#include <optional>

class ClinicalResourceCapabilitySigner;

// The settings store's two capability calls (the database service implements them: the
// write verifies the receipt again and commits it as a shared-setting sync mutation).
class ClinicalResourceCapabilitySettings {
public:
    virtual ~ClinicalResourceCapabilitySettings() = default;
    virtual std::optional<QString> readCapability(const QString& key) = 0;
    virtual void writeCapability(const QString& key, const QString& encodedReceipt) = 0;
};

// Publishes this device's capability receipt when the stored one is missing, different in
// what it states, older than 24 hours, or dated after now.
class ClinicalResourceCapabilityPublisher {
public:
    static constexpr std::int64_t RepublishAfterSeconds = 86'400;
    static constexpr std::int64_t ResourceReaderVersion = 1;
    static constexpr std::int64_t SchemaVersion = 39;

    ClinicalResourceCapabilityPublisher(ClinicalResourceCapabilitySettings& settings,
                                        ClinicalResourceCapabilitySigningContext context,
                                        ClinicalResourceCapabilitySigner& signer,
                                        std::function<QMap<QString, std::int64_t>()> moduleReaderVersions,
                                        QString appVersion, const Clock& clock = Clock::system());

    // True when a receipt was signed and written; false when the stored one is current.
    bool publishIfDue();

    // The sixteen module reader versions this system publishes.
    static QMap<QString, std::int64_t> publishedModuleReaderVersions();

private:
    ClinicalResourceCapabilitySettings& _settings;
    ClinicalResourceCapabilitySigningContext _context;
    ClinicalResourceCapabilitySigner& _signer;
    std::function<QMap<QString, std::int64_t>()> _moduleReaderVersions;
    QString _appVersion;
    const Clock& _clock;
};
