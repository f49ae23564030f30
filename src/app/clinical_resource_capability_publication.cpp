/*
 * Gathers what a capability receipt needs (tenant binding, device id, key epoch, authorization
 * revision and version text), then signs and publishes it when one is due. Queued attempts run on
 * the tail, while publishClinicalResourceCapabilityNow does the same work directly on the caller's
 * thread. Settings are read afresh at each attempt, so a changed epoch or revision counts from the
 * next one.
 */
#include "app/clinical_resource_capability_publication.h"

#include "runtime/clock.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_capability_local_trust.h"
#include "services/clinical_resources/clinical_resource_capability_publisher.h"
#include "services/clinical_resources/clinical_resource_capability_signer.h"
#include "services/clinical_resources/gateway_capability_device_keys.h"
#include "services/local_db/local_db_capability_receipts.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_service.h"
#include "services/security/device_key_gateway.h"

#ifndef HALVYRA_APP_VERSION
// QStringLiteral needs a string literal, so a build that defines this must include the quotes;
// without a definition the version is empty.
#define HALVYRA_APP_VERSION ""
#endif
#ifndef HALVYRA_BUILD_NUMBER
#define HALVYRA_BUILD_NUMBER ""
#endif

namespace {

// The gateway's keys, keeping the gateway alive for as long as the publication needs it.
class OwnedGatewayKeys final : public ClinicalResourceCapabilityDeviceKeys {
public:
    explicit OwnedGatewayKeys(std::shared_ptr<DeviceKeyGateway> gateway)
        : _gateway(std::move(gateway)), _keys(*_gateway)
    {
    }
    ClinicalResourceCapabilityKeyBundle ensureDevicePublicKeyBundle() override { return _keys.ensureDevicePublicKeyBundle(); }
    QByteArray signDeviceMessage(const QByteArray& message) override { return _keys.signDeviceMessage(message); }

private:
    // Must stay declared before `_keys`, which is built from it: members are initialised in this
    // order and destroyed in reverse, so the gateway outlasts the keys.
    std::shared_ptr<DeviceKeyGateway> _gateway;
    GatewayCapabilityDeviceKeys _keys;
};

}  // namespace

ClinicalResourceCapabilityPublication::ClinicalResourceCapabilityPublication(Dependencies dependencies)
    : _deps(std::move(dependencies))
{
    // The empty deleter keeps the shared pointer from deleting the system clock, which it does not
    // own.
    if (!_deps.clock)
        _deps.clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
    if (!_deps.trust)
        _deps.trust = &ClinicalResourceCapabilityLocalTrust::shared();
}

std::shared_ptr<ClinicalResourceCapabilityPublication> ClinicalResourceCapabilityPublication::forProgram(
    LocalDbService& database, std::shared_ptr<DeviceKeyGateway> gateway)
{
    Dependencies deps;
    deps.database = &database;
    deps.deviceKeys = std::make_shared<OwnedGatewayKeys>(std::move(gateway));
    deps.applicationVersion = QStringLiteral(HALVYRA_APP_VERSION);
    deps.buildNumber = QStringLiteral(HALVYRA_BUILD_NUMBER);
    return std::make_shared<ClinicalResourceCapabilityPublication>(std::move(deps));
}

QString ClinicalResourceCapabilityPublication::programVersion() { return QStringLiteral(HALVYRA_APP_VERSION); }
QString ClinicalResourceCapabilityPublication::programBuildNumber() { return QStringLiteral(HALVYRA_BUILD_NUMBER); }

QString ClinicalResourceCapabilityPublication::applicationVersionText(const QString& version, const QString& buildNumber)
{
    // Version "1.2" with build " 7 " gives "1.2+7"; with a blank build it stays "1.2", without a
    // trailing plus.
    const QString build = TextUtils::trim(buildNumber);
    return build.isEmpty() ? version : version + u'+' + build;
}

std::int64_t ClinicalResourceCapabilityPublication::integerSetting(const std::optional<QString>& value,
                                                                   std::int64_t fallback)
{
    if (!value)
        return fallback;
    bool ok = false;
    // The whole text must be a decimal number that fits: "010" reads 10, while "12a" or an
    // overflowing value gives the fallback.
    const qlonglong parsed = TextUtils::trim(*value).toLongLong(&ok, 10);
    return ok ? std::int64_t(parsed) : fallback;
}

std::shared_future<void> ClinicalResourceCapabilityPublication::publishClinicalResourceCapability()
{
    // The queued attempt captures this object by plain pointer, so the object must outlive it;
    // settle() waits for that.
    return _tail.enqueue<void>([this] { publishClinicalResourceCapabilityNow(); });
}

void ClinicalResourceCapabilityPublication::publishClinicalResourceCapabilityNow()
{
    LocalDbService& db = *_deps.database;
    // Loaded before the device id is looked at, so a failure here reaches the caller even on a
    // device without an id.
    const SyncTenantBinding binding = db.commitPath().loadAuthenticatedSyncTenantBinding();
    const QString deviceId = db.currentDeviceIdentity().primary().value_or(QString());
    if (deviceId.isEmpty())
        return;

    ClinicalResourceCapabilitySigningContext context;
    context.tenantNamespace = binding.primaryTenantNamespace;
    context.deviceId = deviceId;
    // An absent or unreadable setting counts as epoch 1, and below as revision 0.
    context.keyEpoch = integerSetting(db.getSetting(QStringLiteral("registry_key_epoch")), 1);
    context.authorizationRevision = integerSetting(db.getSetting(QStringLiteral("registry_authorization_revision")), 0);

    // The signer and publisher live for this one attempt, so they refer to locals and members
    // without owning them.
    DeviceClinicalResourceCapabilitySigner signer(*_deps.deviceKeys, *_deps.trust);
    ClinicalResourceCapabilityPublisher publisher(
        db.capabilityReceipts(), context, signer, &ClinicalResourceCapabilityPublisher::publishedModuleReaderVersions,
        applicationVersionText(_deps.applicationVersion, _deps.buildNumber), *_deps.clock);
    publisher.publishIfDue();
}
