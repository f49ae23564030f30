/*
 * Decides whether this device's capability receipt must be signed again, and if so signs and
 * stores it. publishIfDue reads the stored receipt, builds a candidate from the current context
 * and module versions, and compares the two before it uses the signer. The settings, signer and
 * clock are held by reference and must outlive the publisher. The context is fixed at
 * construction, so a new key epoch or authorization revision needs a new publisher.
 */
#include "services/clinical_resources/clinical_resource_capability_publisher.h"

#include "services/clinical_resources/clinical_resource_capability_codec.h"
#include "services/clinical_resources/clinical_resource_capability_signer.h"

namespace {
// Leaves out the signing key id, key generation, publishing time and signature. Counting them
// would make each candidate differ from the stored receipt and cause a new signature on every
// call.
bool sameCapabilities(const ClinicalResourceCapabilityReceipt& a, const ClinicalResourceCapabilityReceipt& b)
{
    return a.tenantNamespace == b.tenantNamespace && a.deviceId == b.deviceId && a.keyEpoch == b.keyEpoch
           && a.authorizationRevision == b.authorizationRevision && a.resourceReaderVersion == b.resourceReaderVersion
           && a.moduleReaderVersions == b.moduleReaderVersions && a.appVersion == b.appVersion
           && a.schemaVersion == b.schemaVersion;
}
} // namespace

ClinicalResourceCapabilityPublisher::ClinicalResourceCapabilityPublisher(
    ClinicalResourceCapabilitySettings& settings, ClinicalResourceCapabilitySigningContext context,
    ClinicalResourceCapabilitySigner& signer, std::function<QMap<QString, std::int64_t>()> moduleReaderVersions,
    QString appVersion, const Clock& clock)
    : _settings(settings),
      _context(std::move(context)),
      _signer(signer),
      _moduleReaderVersions(std::move(moduleReaderVersions)),
      _appVersion(std::move(appVersion)),
      _clock(clock)
{
}

QMap<QString, std::int64_t> ClinicalResourceCapabilityPublisher::publishedModuleReaderVersions()
{
    QMap<QString, std::int64_t> m;
    for (const char* module :
         {"dental.core", "dental.inventory", "dental.imaging_advanced", "dental.periodontal", "dental.lab",
          "dental.implant", "dental.endodontic", "dental.prosthodontic", "dental.paediatric",
          "dental.surgery_pathology", "dental.orthodontic", "dental.operations", "dental.providers",
          "dental.operatories", "dental.relationships"})
        m.insert(QString::fromLatin1(module), 1);
    // Finance is set apart because its version is 2; the fifteen modules above share version 1.
    m.insert(QStringLiteral("dental.finance"), 2);
    return m;
}

bool ClinicalResourceCapabilityPublisher::publishIfDue()
{
    const Instant now = _clock.now();
    const QString key = ClinicalResourceCapabilityCodec::settingKeyFor(_context.deviceId, _context.tenantNamespace);
    std::optional<ClinicalResourceCapabilityReceipt> stored;
    // A stored text that no longer decodes leaves stored empty, just like a missing one, and is
    // replaced below.
    if (const auto text = _settings.readCapability(key))
        stored = ClinicalResourceCapabilityCodec::tryDecode(*text, _context.deviceId, _context.tenantNamespace);

    ClinicalResourceCapabilityReceipt candidate;
    candidate.tenantNamespace = _context.tenantNamespace;
    candidate.deviceId = _context.deviceId;
    candidate.signingKeyId = QString(64, u'0');
    candidate.keyGeneration = 1;
    candidate.keyEpoch = _context.keyEpoch;
    candidate.authorizationRevision = _context.authorizationRevision;
    candidate.resourceReaderVersion = ResourceReaderVersion;
    // Asked again on each call, so a changed module version is published without waiting for the
    // 24 hours.
    candidate.moduleReaderVersions = _moduleReaderVersions();
    candidate.appVersion = _appVersion;
    candidate.schemaVersion = SchemaVersion;
    candidate.publishedAt = now;
    candidate.signature = ClinicalResourceCapabilitySigner::placeholderSignature();

    // The age is compared in microseconds, with a limit of 86,400 x 1,000,000. A receipt from
    // 10:00 is still current at 09:59 the next day and due at exactly 10:00. One dated after now
    // is replaced at once, since it would otherwise seem fresh for too long.
    if (stored && sameCapabilities(*stored, candidate) && stored->publishedAt <= now
        && now.micros() - stored->publishedAt.micros() < RepublishAfterSeconds * 1'000'000)
        return false;

    const ClinicalResourceCapabilityReceipt signedReceipt = _signer.sign(candidate);
    // The receipt is encoded, and so validated, before the write starts. If signing or encoding
    // throws, the stored receipt stays as it was.
    _settings.writeCapability(key, ClinicalResourceCapabilityCodec::encode(signedReceipt));
    return true;
}
