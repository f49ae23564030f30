/*
 * Runs a start operation on a worker thread, tied to the authorization generation read when it was
 * asked for. The mutex guards the worker handle and the cancel flag; the worker takes no lock and
 * holds its own share of the flag, so a caller can wait for it. Cancelling only sets that flag: an
 * operation already running goes on to its end, and the worker looks at the flag before and after
 * it.
 */
#include "services/lan/background_lan_startup.h"

#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"

BackgroundLanStartup::BackgroundLanStartup(ClinicalTransportAuthorization& authorization, StartOperation start,
                                           DisposeOperation dispose, FailureReport onFailure)
    : _authorization(authorization), _start(std::move(start)), _dispose(std::move(dispose)), _onFailure(std::move(onFailure))
{
}

BackgroundLanStartup::~BackgroundLanStartup()
{
    std::unique_lock lock(_mutex);
    if (_cancelled)
        _cancelled->store(true);
    joinWorker(lock);
}

void BackgroundLanStartup::joinWorker(std::unique_lock<std::mutex>& lock)
{
    if (!_worker.joinable())
        return;
    // Moved out under the lock, so that no second caller joins the same thread; the join itself
    // runs unlocked, and the caller holds the lock again on return.
    std::thread worker = std::move(_worker);
    lock.unlock();
    worker.join();
    lock.lock();
}

void BackgroundLanStartup::start(const QString& clinicGroupId)
{
    std::uint64_t generation = 0;
    try {
        generation = _authorization.currentGeneration();
    } catch (const ClinicalTransportAuthorizationRequired&) {
        return;
    }
    std::unique_lock lock(_mutex);
    if (_cancelled)
        _cancelled->store(true);
    joinWorker(lock);
    auto cancelled = std::make_shared<std::atomic_bool>(false);
    _cancelled = cancelled;
    _worker = std::thread([this, clinicGroupId, generation, cancelled] {
        const auto current = [&] {
            if (cancelled->load())
                return false;
            try {
                _authorization.ensureCurrent(generation);
                return true;
            } catch (const ClinicalTransportAuthorizationRequired&) {
                return false;
            }
        };
        if (!current())
            return;
        try {
            _start(clinicGroupId);
            // A start that outlived its generation, or was cancelled while running, takes the path
            // of a failed one, so what it set up is disposed.
            if (!current())
                throw ClinicalTransportAuthorizationRequired();
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            try {
                if (_dispose)
                    _dispose();
            } catch (...) {
            }
            // A cancelled start is disposed but not reported.
            if (_onFailure && !cancelled->load()) {
                try {
                    _onFailure(failure);
                } catch (...) {
                }
            }
        }
    });
}

void BackgroundLanStartup::stop()
{
    std::unique_lock lock(_mutex);
    if (_cancelled)
        _cancelled->store(true);
    // Joined before disposing, so that the operation cannot set anything up afterwards.
    joinWorker(lock);
    _cancelled.reset();
    if (_dispose)
        _dispose();
}

void BackgroundLanStartup::waitIdle()
{
    std::unique_lock lock(_mutex);
    joinWorker(lock);
}
