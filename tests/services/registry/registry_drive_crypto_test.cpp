// Drive objects sealed and opened under the registry's transport authorization, checked
// against the drive-v4 cipher itself, with the clinic of the registry stand-in.

#include "support/registry_test_clinic.h"

#include "services/registry/registry_drive_crypto.h"
#include "services/security/drive_object_rejected.h"
#include "services/security/epoch_key_unavailable.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"

#include <gtest/gtest.h>

using namespace registrytest;

namespace {
// One device's Drive crypto with its transport authorization activated from its fresh lease.
struct DriveSide {
    // Held by reference, so the installation must outlive this struct; activate() reads a new
    // lease through it each time.
    Installation& device;
    // Declared ahead of crypto because members are built in declaration order and crypto is given
    // this object. It stays shared afterwards: revoking it here makes the next seal fail.
    ClinicalTransportAuthorization authorization;
    RegistryDriveCrypto crypto;

    explicit DriveSide(Installation& d)
        : device(d),
          authorization(d.registry.clock),
          crypto(d.epochKeys, authorization, [&d] { return d.lifecycle->requireFreshTransportLease(); }, d.admin.adoption,
                 d.registry.clock)
    {
        activate();
    }
    // Copies the revision and the Google binding from one and the same lease, so the authorization
    // matches what the crypto compares it with. Tests call it again after revoke() to restore a
    // working state.
    void activate()
    {
        const TransportAuthorizationLease lease = device.lifecycle->requireFreshTransportLease();
        authorization.activateStrict(std::chrono::seconds(300), lease.authorizationRevision,
                                     ClinicalDriveBindingIdentity{lease.googleIssuer, lease.googleSubject,
                                                                  lease.googleBindingGeneration});
    }
};
}  // namespace

TEST(RegistryDriveCrypto, SealsAndOpensAsTheDriveCipherDoes)
{
    Registry registry;
    Installation a(registry);
    a.join(QStringLiteral("Reception"), kBootstrap);
    Installation b(registry);
    b.join(QStringLiteral("Dental chair 2"));
    // B has to be approved and then refresh its session before a DriveSide can be built on it,
    // since the constructor already requires a fresh lease.
    a.admin.approval->approvePendingDevice(b.deviceId);
    (void)b.setup.refreshAuthorizedSession();

    DriveSide onA(a);
    const DriveObjectCrypto cipher;
    const QByteArray plaintext(300'000, 'p');
    const QByteArray sealed = onA.crypto.seal(DriveObjectKind::segment, QStringLiteral("segment-0001"), plaintext);
    // seal() takes no epoch from the caller; the envelope itself names the one it used, here the
    // clinic's first, 1.
    EXPECT_EQ(readDriveEnvelopeEpoch(sealed), 1);
    // Opening with the bare cipher and the clinic key shows that the format is the cipher's own. A
    // round trip through the same class would also pass if both directions deviated alike.
    EXPECT_EQ(cipher.open(sealed, a.clinicKey(1), DriveObjectKind::segment, QStringLiteral("segment-0001")).toByteArray(),
              plaintext);
    // B has no key yet: its first open installs it from the envelope A delivered.
    DriveSide onB(b);
    EXPECT_EQ(onB.crypto.open(sealed, 1, DriveObjectKind::segment, QStringLiteral("segment-0001")).toByteArray(), plaintext);
    // The opposite direction: sealed by the bare cipher, opened by the registry crypto, and with a
    // second object kind.
    const QByteArray byCipher = cipher.seal(a.clinicKey(1), DriveObjectKind::media, QStringLiteral("m-1"), "photo");
    EXPECT_EQ(onA.crypto.open(byCipher, 1, DriveObjectKind::media, QStringLiteral("m-1")).toByteArray(), QByteArray("photo"));
    EXPECT_EQ(onA.crypto.authorizedClinicId(), kClinic);
    // Another object id or kind does not open.
    EXPECT_THROW(onA.crypto.open(sealed, 1, DriveObjectKind::segment, QStringLiteral("segment-0002")), DriveObjectRejected);
    // An object of an epoch above the lease's.
    EXPECT_THROW(onA.crypto.open(sealed, 9, DriveObjectKind::segment, QStringLiteral("segment-0001")), EpochKeyUnavailable);
}

TEST(RegistryDriveCrypto, NothingWithoutTheAuthorizationAndBoundsBeforeTheRegistry)
{
    Registry registry;
    Installation a(registry);
    a.join(QStringLiteral("Reception"), kBootstrap);
    DriveSide onA(a);

    onA.authorization.revoke();
    EXPECT_THROW(onA.crypto.seal(DriveObjectKind::segment, QStringLiteral("s"), "x"), ClinicalTransportAuthorizationRequired);
    onA.activate();
    // A Drive binding of another Google account is no authorization for this lease.
    onA.authorization.revoke();
    const TransportAuthorizationLease lease = a.lifecycle->requireFreshTransportLease();
    // Only the subject differs from the lease; issuer, generation and revision are taken over
    // unchanged, so the refusal below can come from the account alone.
    onA.authorization.activateStrict(std::chrono::seconds(300), lease.authorizationRevision,
                                     ClinicalDriveBindingIdentity{lease.googleIssuer, QStringLiteral("someone-else"),
                                                                  lease.googleBindingGeneration});
    EXPECT_THROW(onA.crypto.seal(DriveObjectKind::segment, QStringLiteral("s"), "x"), ClinicalTransportAuthorizationRequired);
    onA.authorization.revoke();
    onA.activate();

    // Taken after the last activation, so that the comparison further down covers the four refused
    // calls and nothing else. Keep calls that need a lease out of this stretch.
    const int sessions = registry.server.rpcCount(QStringLiteral("registry_v2_get_session"));
    QList<qint64> many;
    // Distinct and positive epochs, so neither the duplicate nor the zero rule explains the
    // refusal. Epoch 1 is the active one, but the unchanged session count shows that the list was
    // turned down before that was looked up.
    for (qint64 i = 1; i <= 257; ++i)
        many.append(i);
    EXPECT_THROW(onA.crypto.exportArchiveKeys(many), DriveObjectRejected);
    EXPECT_THROW(onA.crypto.exportArchiveKeys({3, 3}), DriveObjectRejected);
    EXPECT_THROW(onA.crypto.importArchiveKeys(QByteArray(178'861, 'x')), DriveObjectRejected);
    // One byte above the cipher's default maximum, the smallest plaintext that is too large.
    EXPECT_THROW(onA.crypto.seal(DriveObjectKind::segment, QStringLiteral("s"),
                                 QByteArray(DriveObjectCrypto::kDefaultMaximumPlaintextBytes + 1, 'x')),
                 DriveObjectRejected);
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_get_session")), sessions);
    // Epoch 0 and the active epoch are no archive; an empty list is a valid transfer.
    EXPECT_THROW(onA.crypto.exportArchiveKeys({0}), DriveObjectRejected);
    // Epoch 1 is active here, as the empty export below reports. This check stands after the count
    // comparison and so makes no claim about session requests.
    EXPECT_THROW(onA.crypto.exportArchiveKeys({1}), DriveObjectRejected);
    const RegistryDriveCrypto::ArchiveExport empty = onA.crypto.exportArchiveKeys({});
    EXPECT_EQ(empty.epoch, 1);
    EXPECT_EQ(empty.clinicId, kClinic);
    // The envelope of an empty export is still a real one that import accepts, returning no
    // epochs.
    EXPECT_TRUE(onA.crypto.importArchiveKeys(empty.envelope).isEmpty());
    const RegistryDriveCrypto::ArchiveInventory inventory = onA.crypto.archiveInventory();
    EXPECT_EQ(inventory.epoch, 1);
    // The clinic has only had its active epoch 1, which does not count as an archive.
    EXPECT_TRUE(inventory.epochs.isEmpty());
}
