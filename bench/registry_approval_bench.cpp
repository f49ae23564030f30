// An administrator's approval ceremony against the registry stand-in (approval with its
// sealed intent and the key delivery; the presence confirmation answers at once), beside two
// bare HTTPS POSTs to the same stand-in in the same run (two session reads through the same
// invoker and HTTP client). The stand-in keeps its connections, as the hosted registry does, so
// both sides ride the client's kept connection; the connections each side opened are printed
// with the milliseconds per ceremony, per pair of POSTs and their ratio.
//
//   registry_approval_bench [N]   (default 10)
#include "support/registry_test_clinic.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <list>
#include <vector>

using namespace registrytest;

namespace {
// The registry calls the stand-in has answered so far (its counters).
int registryCalls(Registry& registry)
{
    int calls = registry.server.rpcCount(QStringLiteral("registry_v2_get_session"));
    for (const QString& name : FakeRegistryServer::administrationRoutes())
        calls += registry.server.rpcCount(name);
    return calls;
}
}  // namespace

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
    // One ceremony and one pair of POSTs per round, their order swapped from one round to the
    // next (the machine is shared); the ratio is also given as the median of the rounds'.
    const int callsBefore = registryCalls(registry);
    QElapsedTimer timer;
    double ceremonies = 0;
    double posts = 0;
    int ceremonyConnections = 0;
    int postConnections = 0;
    std::vector<double> ratios;
    int round = 0;
    for (Installation& b : pending) {
        const auto ceremony = [&] {
            const int opened = registry.server.connectionCount();
            timer.restart();
            (void)a.admin.approval->approvePendingDevice(b.deviceId);
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            ceremonyConnections += registry.server.connectionCount() - opened;
            return ms;
        };
        const auto pair = [&] {
            const int opened = registry.server.connectionCount();
            timer.restart();
            (void)registry.invoker->invoke(QStringLiteral("registry_v2_get_session"), session);
            (void)registry.invoker->invoke(QStringLiteral("registry_v2_get_session"), session);
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            postConnections += registry.server.connectionCount() - opened;
            return ms;
        };
        double c = 0;
        double p = 0;
        if (round++ % 2 == 0) {
            c = ceremony();
            p = pair();
        } else {
            p = pair();
            c = ceremony();
        }
        ceremonies += c;
        posts += p;
        ratios.push_back(c / p);
    }
    const int calls = registryCalls(registry) - callsBefore - 2 * n;  // less the bare POSTs
    std::sort(ratios.begin(), ratios.end());
    std::printf("approval ceremony %.1f ms, two bare POSTs %.1f ms, ratio %.2f, median of rounds %.2f (%d rounds); "
                "%.1f registry calls per ceremony; new connections: %d for the ceremonies, %d for the POSTs\n",
                ceremonies / n, posts / n, ceremonies / posts, ratios[ratios.size() / 2], n, double(calls) / n,
                ceremonyConnections, postConnections);
    return 0;
}
