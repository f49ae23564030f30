/*
 * Seals, opens and transfers Drive data under epoch keys while checking, between steps, that the
 * authorization it began with still holds. Public calls start with capture, which pairs a fresh
 * lease with an ensure function, and most then take the active key through activeAtLease. They run
 * ensure again after key lookups and cipher work, so a result obtained under an authorization that
 * has since lapsed is dropped. Size and epoch limits throw, as does a failed check.
 */
#include "services/registry/registry_drive_crypto.h"

#include "runtime/clock.h"
#include "runtime/secure_buffer.h"
#include "services/registry/drive_archive_key_access.h"
#include "services/security/active_epoch_key.h"
#include "services/security/drive_archive_key_transfer.h"
#include "services/security/drive_object_rejected.h"
#include "services/security/epoch_key_store.h"
#include "services/security/epoch_key_unavailable.h"
#include "services/security/registry_envelope_adoption.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"

#include <set>

namespace {
void wipe(QByteArray& bytes) { SecureBuffer::wipe(bytes); }
}  // namespace

RegistryDriveCrypto::RegistryDriveCrypto(std::shared_ptr<EpochKeyStore> store, ClinicalTransportAuthorization& authorization,
                                         LeaseSource freshLease, std::shared_ptr<RegistryEnvelopeAdoption> adoption,
                                         const Clock& clock)
    : _store(std::move(store)),
      _authorization(authorization),
      _freshLease(std::move(freshLease)),
      _adoption(std::move(adoption)),
      _clock(clock)
{
}

RegistryDriveCrypto::Capture RegistryDriveCrypto::capture() const
{
    // Taken before the lease is fetched, so that a change of authorization during the fetch shows
    // up when ensure tests this token.
    const std::uint64_t token = _authorization.requireCurrent();
    const TransportAuthorizationLease lease = _freshLease();
    ClinicalTransportAuthorization* authorization = &_authorization;
    const Clock* clock = &_clock;
    Capture c;
    c.lease = lease;
    // The closure copies the token and lease but holds plain pointers to the authorization and the
    // clock, so it must not outlive either. It does not capture this object.
    c.ensure = [authorization, clock, token, lease] {
        authorization->ensureCurrent(token);
        if (!lease.isFresh(clock->now()) || authorization->authorizationRevision() != lease.authorizationRevision)
            throw ClinicalTransportAuthorizationRequired();
        const std::optional<ClinicalDriveBindingIdentity> drive = authorization->driveBindingIdentity();
        // The lease names one Google account and one generation of its binding. Binding the same
        // account again under a new generation therefore also ends this capture.
        if (!drive || drive->issuer != lease.googleIssuer || drive->subject != lease.googleSubject
            || drive->bindingGeneration != lease.googleBindingGeneration)
            throw ClinicalTransportAuthorizationRequired();
    };
    c.ensure();
    RegistryEnvelopeAdoption::Expectations expectations;
    expectations.expectedDeviceId = lease.deviceId;
    expectations.expectedEpoch = lease.keyEpoch;
    // Adoption gets the same check, so it can test the authorization during its own work. The
    // checks before and after the call cover the time around it.
    expectations.ensureAuthorized = c.ensure;
    (void)_adoption->requireActive(lease.clinicId, lease.keyEpoch, expectations);
    c.ensure();
    return c;
}

ActiveEpochKey RegistryDriveCrypto::activeAtLease(const Capture& c) const
{
    ActiveEpochKey key = _store->requireActive(c.lease.clinicId, c.lease.keyEpoch);
    c.ensure();
    // The key must carry exactly the lease's epoch: under a lease at epoch 5, a key of epoch 4 or
    // 6 is refused.
    if (key.epoch() != c.lease.keyEpoch)
        throw EpochKeyUnavailable();
    return key;
}

QByteArray RegistryDriveCrypto::seal(DriveObjectKind kind, const QString& objectId, QByteArrayView plaintext) const
{
    if (plaintext.size() > _cipher.maximumPlaintextBytes())
        throw DriveObjectRejected();
    // A deep copy, so the wipes below clear this buffer and leave the caller's bytes alone.
    QByteArray copy(plaintext.data(), plaintext.size());
    QByteArray sealed;
    try {
        const Capture c = capture();
        const ActiveEpochKey key = activeAtLease(c);
        sealed = _cipher.seal(key, kind, objectId, copy);
        // Sealing may outlast the lease; if it did, the catch block wipes the sealed bytes before
        // they can be returned.
        c.ensure();
        wipe(copy);
        return sealed;
    } catch (...) {
        wipe(copy);
        wipe(sealed);
        throw;
    }
}

SecureBuffer RegistryDriveCrypto::open(QByteArrayView sealed, qint64 epoch, DriveObjectKind kind, const QString& objectId) const
{
    if (sealed.size() > _cipher.maximumSealedBytes())
        throw DriveObjectRejected();
    QByteArray copy(sealed.data(), sealed.size());
    try {
        const Capture c = capture();
        // Older objects stay readable: under a lease at epoch 5, an object of epoch 3 or 5 goes on
        // to the key lookup, while one of epoch 6 is refused.
        if (c.lease.keyEpoch < epoch)
            throw EpochKeyUnavailable();
        const std::function<void()> ensure = c.ensure;
        const QString clinicId = c.lease.clinicId;
        const QString deviceId = c.lease.deviceId;
        // The callback runs ensure before it names the clinic and device, so the key access gets
        // that identity only while the capture holds.
        const DriveArchiveKeyAccess access(_store, _authorization, [ensure, clinicId, deviceId] {
            ensure();
            return std::make_pair(clinicId, deviceId);
        });
        const ActiveEpochKey key = access.requireKey(clinicId, epoch);
        c.ensure();
        SecureBuffer plaintext = _cipher.open(copy, key, kind, objectId);
        c.ensure();  // a failure here drops the plaintext buffer, which wipes itself
        wipe(copy);
        return plaintext;
    } catch (...) {
        wipe(copy);
        throw;
    }
}

QString RegistryDriveCrypto::authorizedClinicId() const
{
    const Capture c = capture();
    c.ensure();
    return c.lease.clinicId;
}

RegistryDriveCrypto::ArchiveExport RegistryDriveCrypto::exportArchiveKeys(const QList<qint64>& epochs) const
{
    // The set drops repeats, so a size difference reveals them: {3, 3} gives 1 against 2 and is
    // rejected. 256 distinct epochs pass, 257 do not, and an empty list passes.
    if (epochs.size() > kMaximumExportEpochs || std::set<qint64>(epochs.begin(), epochs.end()).size() != std::size_t(epochs.size()))
        throw DriveObjectRejected();
    const Capture c = capture();
    const ActiveEpochKey active = activeAtLease(c);
    std::vector<ActiveEpochKey> keys;
    for (const qint64 epoch : epochs) {
        // Only epochs below the active one can be exported. With active epoch 5 that means 1 to 4;
        // asking for 5 itself is rejected.
        if (epoch < 1 || epoch > active.epoch() - 1)
            throw DriveObjectRejected();
        keys.push_back(_store->requireRetainedForArchive(active.clinicId(), c.ensure, epoch));
        c.ensure();
    }
    QByteArray sealed = DriveArchiveKeyTransfer().seal(active, keys);
    try {
        // The transfer already exists at this point, so a failed check has to wipe it before the
        // error goes on.
        c.ensure();
    } catch (...) {
        wipe(sealed);
        throw;
    }
    return ArchiveExport{active.clinicId(), sealed, active.epoch()};
}

QList<qint64> RegistryDriveCrypto::importArchiveKeys(QByteArrayView transfer) const
{
    if (transfer.size() > kMaximumTransferBytes)
        throw DriveObjectRejected();
    QByteArray copy(transfer.data(), transfer.size());
    try {
        const Capture c = capture();
        const ActiveEpochKey active = activeAtLease(c);
        const std::vector<ActiveEpochKey> keys = DriveArchiveKeyTransfer().open(active, copy);
        c.ensure();
        // The authorization is checked just before this call because it changes the store. The
        // check after it can still throw, so an exception from this method does not prove that the
        // store is unchanged.
        _store->importRetainedArchiveKeys(active, c.ensure, keys);
        c.ensure();
        QList<qint64> imported;
        for (const ActiveEpochKey& k : keys)
            imported.append(k.epoch());
        wipe(copy);
        return imported;
    } catch (...) {
        wipe(copy);
        throw;
    }
}

RegistryDriveCrypto::ArchiveInventory RegistryDriveCrypto::archiveInventory() const
{
    const Capture c = capture();
    const ActiveEpochKey active = activeAtLease(c);
    // The store receives ensure as well, and the list is returned only if the check after the read
    // passes.
    const QList<qint64> epochs = _store->retainedArchiveEpochs(active.clinicId(), c.ensure);
    c.ensure();
    return ArchiveInventory{active.clinicId(), active.epoch(), epochs};
}
