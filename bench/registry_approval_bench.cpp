// An administrator's approval ceremony against the registry stand-in (approval with its
// sealed intent and the key delivery; the presence confirmation answers at once), beside two
// bare HTTPS POSTs to the same stand-in in the same run (two session reads through the same
// invoker). Prints milliseconds per ceremony, per pair of POSTs and their ratio.
//
//   registry_approval_bench [N]   (default 10)
#include "support/registry_test_clinic.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <list>

using namespace registrytest;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    Registry registry;
    Installation a(registry);
    const RegistryEnrollmentResult first = a.setup.beginEnrollment(QStringLiteral("Reception"), kJoinCode);
    a.deviceId = first.deviceId;
    if (!a.setup.authorizeEnrollment(first, kBootstrap).session)
        return 1;
    std::list<Installation> pending;
    for (int i = 0; i < n; ++i) {
        Installation& b = pending.emplace_back(registry);
        b.deviceId = b.setup.beginEnrollment(QStringLiteral("Chair %1").arg(i), kJoinCode).deviceId;
        b.setup.submitEnrollmentProof();
    }
    const RegistryDeviceCredential credential = a.credentials->read();
    const JsonObject session{{QStringLiteral("p_request"),
                              JsonObject{{QStringLiteral("device_id"), credential.deviceId},
                                         {QStringLiteral("device_secret"), credential.deviceSecretText()}}}};
    QElapsedTimer timer;
    double ceremonies = 0;
    double posts = 0;
    for (Installation& b : pending) {
        timer.restart();
        (void)a.admin.approval->approvePendingDevice(b.deviceId);
        ceremonies += double(timer.nsecsElapsed()) / 1e6;
        timer.restart();
        (void)registry.invoker->invoke(QStringLiteral("registry_v2_get_session"), session);
        (void)registry.invoker->invoke(QStringLiteral("registry_v2_get_session"), session);
        posts += double(timer.nsecsElapsed()) / 1e6;
    }
    std::printf("approval ceremony %.1f ms, two bare POSTs %.1f ms, ratio %.2f (%d runs)\n", ceremonies / n, posts / n,
                ceremonies / posts, n);
    return 0;
}
