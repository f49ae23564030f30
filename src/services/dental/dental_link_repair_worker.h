#pragma once

#include <QtConcurrent/QtConcurrentRun>
#include <QtGlobal>

#include <future>
#include <memory>
#include <mutex>
#include <optional>

// One of the dental runtime's two link-repair workers (specialty links, appointment links): the
// repair service registered with it, whether a drain is running, the worker's generation (every
// runtime clear raises it) and the generation the running drain started under. At most one
// drain runs at a time; a drain runs on the thread pool and nothing waits for it. This program
// registers no repair service, so no worker ever drains.
template <typename Service>
class DentalLinkRepairWorker {
public:
    // A worker that restarts itself runs again after a drain when the service was replaced or
    // the generation moved meanwhile (the appointment worker).
    explicit DentalLinkRepairWorker(bool restartsItself) : _restartsItself(restartsItself) {}

    void registerService(std::shared_ptr<Service> service)
    {
        std::lock_guard lock(_mutex);
        _service = std::move(service);
    }
    std::shared_ptr<Service> service() const
    {
        std::lock_guard lock(_mutex);
        return _service;
    }
    quint64 generation() const
    {
        std::lock_guard lock(_mutex);
        return _generation;
    }
    bool isRunning() const
    {
        std::lock_guard lock(_mutex);
        return _running;
    }
    // The drain started last (none before the first).
    std::optional<std::shared_future<void>> lastDrain() const
    {
        std::lock_guard lock(_mutex);
        return _lastDrain;
    }

    // The runtime's clear: the service goes, the generation moves on and a drain still running
    // under the old generation no longer holds the worker (its end leaves the flag alone).
    void reset()
    {
        std::lock_guard lock(_mutex);
        _service.reset();
        ++_generation;
        _running = false;
    }

    // With a service registered and no drain running: marks the worker running under its
    // current generation and starts the drain without waiting for it. Otherwise nothing.
    void run()
    {
        std::shared_ptr<Service> service;
        quint64 generation = 0;
        {
            std::lock_guard lock(_mutex);
            if (!_service || _running)
                return;
            _running = true;
            _drainGeneration = _generation;
            service = _service;
            generation = _generation;
        }
        (void)drain(std::move(service), generation);
    }

    // On the thread pool: when the service and the generation are still the worker's, the
    // service retries its pending repairs (any failure ignored); then the running flag is
    // cleared if the running drain is still this one. A worker that restarts itself then runs
    // again when another service is registered or the generation moved.
    std::shared_future<void> drain(std::shared_ptr<Service> service, quint64 generation)
    {
        auto done = std::make_shared<std::promise<void>>();
        std::shared_future<void> future = done->get_future().share();
        {
            std::lock_guard lock(_mutex);
            _lastDrain = future;
        }
        (void)QtConcurrent::run([this, service = std::move(service), generation, done] {
            if (isCurrent(service, generation)) {
                try {
                    (void)service->retryPending();
                } catch (...) {
                    // The rows stay pending for the next run.
                }
            }
            bool again = false;
            {
                std::lock_guard lock(_mutex);
                if (_drainGeneration == generation)
                    _running = false;
                again = _restartsItself && _service && (_service != service || _generation != generation);
            }
            if (again)
                run();
            done->set_value();
        });
        return future;
    }

private:
    bool isCurrent(const std::shared_ptr<Service>& service, quint64 generation) const
    {
        std::lock_guard lock(_mutex);
        return service && _service == service && _generation == generation;
    }

    const bool _restartsItself;
    mutable std::mutex _mutex;
    std::shared_ptr<Service> _service;
    quint64 _generation = 0;
    quint64 _drainGeneration = 0;
    bool _running = false;
    std::optional<std::shared_future<void>> _lastDrain;
};
