#pragma once

#include "services/media/local_mutation_lifecycle.h"

#include <memory>
#include <mutex>

class LocalDbService;
class SyncBootstrapLifecycle;

// The lifecycle the document and media writers commit through: the database service's current
// sync bootstrap lifecycle (taken through the commit path's gate), seen through the narrow
// view those writers need. One view per bootstrap lifecycle, kept while it stands, so that a
// writer's captured pointer stays equal exactly while its binding holds. Throws the state
// errors of the commit path's gate.
class LocalDbMutationLifecycles {
public:
    explicit LocalDbMutationLifecycles(LocalDbService& service) : _service(service) {}

    std::shared_ptr<const LocalMutationLifecycle> current();

private:
    LocalDbService& _service;
    std::mutex _mutex;
    std::shared_ptr<const SyncBootstrapLifecycle> _source;
    std::shared_ptr<const LocalMutationLifecycle> _lifecycle;
};
