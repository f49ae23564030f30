#pragma once

#include "services/media/local_mutation_lifecycle.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>

class LocalDbService;

// The lifecycle the document and media writers commit through, over the clinic database
// service: one event store per (database handle, binding counter, tenant namespace, device
// id), built when one of them changes and kept otherwise, so that a writer's captured pointer
// stays equal exactly while its binding holds. The bound tenant namespace and device id are
// read from the settings; without either (or without an open database) it throws the state
// errors of the commit path. The post-commit hand-off to LAN peers is a named step of its own;
// until the sync bootstrap lifecycle is built it does nothing here.
class LocalDbMutationLifecycles {
public:
    explicit LocalDbMutationLifecycles(LocalDbService& service) : _service(service) {}

    std::shared_ptr<const LocalMutationLifecycle> current();

private:
    LocalDbService& _service;
    std::mutex _mutex;
    std::uintptr_t _handle = 0;
    std::uint64_t _counter = 0;
    std::shared_ptr<const LocalMutationLifecycle> _lifecycle;
};
