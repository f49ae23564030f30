// The registry's Drive crypto beside the drive-v4 cipher it wraps, in the same run: N seals and
// N opens of 1 MiB and of 8 MiB, the registry side under a live transport authorization from
// the registry stand-in (each call captures the authorization, reads the key and re-checks
// after every step), in alternating rounds. Prints seconds and the cipher's time over the
// registry side's (the goal is at least 0.9).
//
//   registry_drive_crypto_bench [N]   (default 20)
#include "support/registry_test_clinic.h"

#include "services/registry/registry_drive_crypto.h"
#include "services/transport/clinical_transport_authorization.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace registrytest;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    Registry registry;
    Installation a(registry);
    const RegistryEnrollmentResult result = a.setup.beginEnrollment(QStringLiteral("Reception"), kJoinCode);
    a.deviceId = result.deviceId;
    if (!a.setup.authorizeEnrollment(result, kBootstrap).session) {
        std::fprintf(stderr, "bootstrap failed\n");
        return 1;
    }
    ClinicalTransportAuthorization authorization(registry.clock);
    const TransportAuthorizationLease lease = a.lifecycle->requireFreshTransportLease();
    authorization.activateStrict(std::chrono::seconds(300), lease.authorizationRevision,
                                 ClinicalDriveBindingIdentity{lease.googleIssuer, lease.googleSubject,
                                                              lease.googleBindingGeneration});
    const RegistryDriveCrypto registryCrypto(a.epochKeys, authorization,
                                             [&a] { return a.lifecycle->requireFreshTransportLease(); }, a.admin.adoption,
                                             registry.clock);
    const DriveObjectCrypto cipher;
    const ActiveEpochKey key = a.admin.adoption->requireActive(kClinic, 1);

    // Alternating rounds (the machine is shared): each round runs both sides, the first of the two
    // swapped from one round to the next; the ratio is the median of the rounds'.
    const int rounds = 5;
    for (const qsizetype size : {qsizetype(1) << 20, qsizetype(8) << 20}) {
        const QByteArray plaintext(size, 'p');
        const auto bareRun = [&] {
            QElapsedTimer timer;
            timer.start();
            for (int i = 0; i < n; ++i) {
                const QByteArray sealed = cipher.seal(key, DriveObjectKind::segment, QStringLiteral("bench"), plaintext);
                (void)cipher.open(sealed, key, DriveObjectKind::segment, QStringLiteral("bench"));
            }
            return double(timer.nsecsElapsed()) / 1e9;
        };
        const auto wrappedRun = [&] {
            QElapsedTimer timer;
            timer.start();
            for (int i = 0; i < n; ++i) {
                const QByteArray sealed = registryCrypto.seal(DriveObjectKind::segment, QStringLiteral("bench"), plaintext);
                (void)registryCrypto.open(sealed, 1, DriveObjectKind::segment, QStringLiteral("bench"));
            }
            return double(timer.nsecsElapsed()) / 1e9;
        };
        std::vector<double> ratios;
        double bareTotal = 0;
        double wrappedTotal = 0;
        for (int round = 0; round < rounds; ++round) {
            double bare = 0;
            double wrapped = 0;
            if (round % 2 == 0) {
                bare = bareRun();
                wrapped = wrappedRun();
            } else {
                wrapped = wrappedRun();
                bare = bareRun();
            }
            bareTotal += bare;
            wrappedTotal += wrapped;
            ratios.push_back(bare / wrapped);
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("%lld MiB x %d seal+open, %d alternating rounds: DriveObjectCrypto %.3f s, RegistryDriveCrypto %.3f s "
                    "per round, ratio (median of rounds) %.2f, range %.2f-%.2f\n",
                    static_cast<long long>(size >> 20), n, rounds, bareTotal / rounds, wrappedTotal / rounds,
                    ratios[ratios.size() / 2], ratios.front(), ratios.back());
    }
    return 0;
}
