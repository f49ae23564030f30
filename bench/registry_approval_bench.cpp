// An administrator's approval against the registry stand-in, beside two bare HTTPS POSTs to the
// same stand-in in the same run (two session reads through the same invoker and HTTP client).
// The presence confirmation answers at once. Each round measures, in an order that turns from
// one round to the next (the machine is shared):
//  - "Approve" as the Devices screen runs it: the approval with its sealed intent, then the key
//    delivery (`approvePendingDevice`);
//  - the action ceremony alone on another pending device: the gateway's session check, prepare,
//    presence and seal, and the approval call it authorizes (the evidence is fetched and
//    verified before the timer starts, as the approval does before its ceremony);
//  - two bare POSTs;
//  - as many bare POSTs as the Approve made registry calls: what the calls alone cost on the
//    kept connection, with no work of either side, the floor of the Approve.
// The stand-in keeps its connections, as the hosted registry does, so every side rides the
// client's kept connection; the connections each side opened are printed. Ratios are to the two
// bare POSTs, each the median of the rounds' own ratios.
//
//   registry_approval_bench [N]   (rounds, default 10)
#include "support/registry_test_clinic.h"

#include "services/registry/default_action_authorization_gateway.h"
#include "services/registry/pending_device_evidence.h"
#include "services/security/action_authorization_request.h"
#include "services/security/default_registry_action_binding_factory.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <list>
#include <optional>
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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Side {
    const char* name;
    std::function<void(int round)> run;
    std::function<void(int round)> prepare;  // untimed, right before `run`
    double total = 0;
    int calls = 0;
    int connections = 0;
    std::vector<double> ms;
};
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
    // Two pending devices a round: one for the Approve, one for the ceremony alone.
    std::list<Installation> pending;
    std::vector<QString> approveIds;
    std::vector<QString> ceremonyIds;
    for (int i = 0; i < 2 * n; ++i) {
        Installation& b = pending.emplace_back(registry);
        b.deviceId = b.setup.beginEnrollment(QStringLiteral("Chair %1").arg(i), kJoinCode).deviceId;
        b.setup.submitEnrollmentProof();
        (i % 2 == 0 ? approveIds : ceremonyIds).push_back(b.deviceId);
    }
    const RegistryDeviceCredential credential = a.credentials->read();
    const JsonObject session{{QStringLiteral("p_request"),
                              JsonObject{{QStringLiteral("device_id"), credential.deviceId},
                                         {QStringLiteral("device_secret"), credential.deviceSecretText()}}}};
    const auto bareSession = [&] { (void)registry.invoker->invoke(QStringLiteral("registry_v2_get_session"), session); };
    // Two Approves first (not measured): they warm the connection and what this device keeps
    // between approvals, and the second counts the calls an Approve makes, for the floor.
    int approveCallCount = 0;
    int firstApproveCalls = 0;
    for (int i = 0; i < 2; ++i) {
        Installation& warm = pending.emplace_back(registry);
        warm.deviceId = warm.setup.beginEnrollment(QStringLiteral("Warm-up %1").arg(i), kJoinCode).deviceId;
        warm.setup.submitEnrollmentProof();
        const int before = registryCalls(registry);
        (void)a.admin.approval->approvePendingDevice(warm.deviceId);
        approveCallCount = registryCalls(registry) - before;
        if (i == 0)
            firstApproveCalls = approveCallCount;
    }

    QElapsedTimer timer;
    Side approve{"Approve (approval and key delivery)", nullptr};
    Side ceremony{"action ceremony with its approval call", nullptr};
    Side pair{"two bare POSTs", nullptr};
    Side floor{"bare POSTs, one per registry call of the Approve", nullptr};
    approve.run = [&](int round) { (void)a.admin.approval->approvePendingDevice(approveIds[round]); };
    // The approval's own steps before its ceremony (session, evidence, its verification, the
    // binding), untimed; then the ceremony as the approval runs it. The key delivery follows at
    // the end of the round, outside the timer.
    std::optional<VerifiedEnrollmentProof> proof;
    std::optional<RegistryActionBinding> binding;
    std::optional<ActionAuthorizationRequest> request;
    ceremony.prepare = [&](int round) {
        const QString& target = ceremonyIds[round];
        const RegistrySession current = a.lifecycle->refresh();
        proof = a.enrollmentCrypto->verifyEvidence(a.admin.devices->fetchEnrollmentEvidence(target));
        binding = a.admin.bindings->approveEnrollment(*proof);
        request = ActionAuthorizationRequest{HighRiskActionKind::approveDevice, SecureRandom::uuidV4(),
                                             QStringLiteral("registry_device"), target,
                                             current.authorizationRevision, binding->serverArgumentDigest()};
    };
    ceremony.run = [&](int) {
        const std::function<RegistrySession(const SealedActionAuthorization&)> approveCall =
            [&](const SealedActionAuthorization& sealed) {
                return a.admin.devices->approveEnrollment(sealed, request->idempotencyKey, *proof);
            };
        (void)a.admin.gateway->authorizeRegistryAndCommit(*binding, approveCall, *request);
    };
    pair.run = [&](int) {
        bareSession();
        bareSession();
    };
    floor.run = [&](int) {
        for (int i = 0; i < approveCallCount; ++i)
            bareSession();
    };

    std::array<Side*, 4> sides{&approve, &ceremony, &pair, &floor};
    for (int round = 0; round < n; ++round) {
        for (int k = 0; k < int(sides.size()); ++k) {
            Side& side = *sides[(k + round) % sides.size()];
            if (side.prepare)
                side.prepare(round);
            const int opened = registry.server.connectionCount();
            const int calls = registryCalls(registry);
            timer.restart();
            side.run(round);
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            side.connections += registry.server.connectionCount() - opened;
            side.calls += registryCalls(registry) - calls;
            side.total += ms;
            side.ms.push_back(ms);
        }
        (void)a.admin.approval->publishDeviceEnvelope(ceremonyIds[round]);  // the ceremony's device gets its key too
    }
    std::printf("%d rounds; two bare POSTs %.2f ms (median %.2f); the first Approve of the run made %d registry calls\n",
                n, pair.total / n, median(pair.ms), firstApproveCalls);
    for (Side* side : {&approve, &ceremony, &floor}) {
        std::vector<double> ratios;
        for (int i = 0; i < n; ++i)
            ratios.push_back(side->ms[i] / pair.ms[i]);
        std::printf("%s: %.2f ms (median %.2f), %.1f registry calls, ratio to two bare POSTs %.2f (median of rounds)\n",
                    side->name, side->total / n, median(side->ms), double(side->calls) / n, median(ratios));
    }
    std::printf("new connections: Approve %d, ceremony %d, two POSTs %d, floor %d\n", approve.connections,
                ceremony.connections, pair.connections, floor.connections);
    return 0;
}
