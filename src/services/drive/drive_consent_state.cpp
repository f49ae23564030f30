/*
 * Keeps the consent flag and its generation under _state, and lines up the load, the writes and
 * the queued actions under _queue. Where both are held, _queue is locked first. The record
 * functions run without _state, so a disable can switch consent off while a slow read or write is
 * still under way.
 */
#include "services/drive/drive_consent_state.h"

#include "runtime/state_error.h"

DriveConsentState::DriveConsentState(ReadRecord read, WriteRecord write) : _read(std::move(read)), _write(std::move(write))
{
}

std::optional<DriveConsentRequest> DriveConsentState::begin(bool interactive)
{
    // Taken before waiting for the queue: a disable that arrives during the wait changes the
    // generation, and the last check then refuses the ticket.
    std::int64_t seen;
    {
        std::lock_guard state(_state);
        seen = _generation;
    }
    {
        std::lock_guard queue(_queue);
        bool loaded;
        {
            std::lock_guard state(_state);
            loaded = _loaded;
        }
        if (!loaded) {
            const std::optional<QString> record = _read ? _read() : std::nullopt;
            std::lock_guard state(_state);
            if (!_loaded) {
                _loaded = true;
                if (_generation == seen)
                    _enabled = !record || *record == QLatin1String("enabled");
            }
        }
    }
    std::lock_guard state(_state);
    if (_generation != seen || (!_enabled && !interactive))
        return std::nullopt;
    return DriveConsentRequest{seen, interactive};
}

bool DriveConsentState::enable(const DriveConsentRequest& request)
{
    std::lock_guard queue(_queue);
    {
        std::lock_guard state(_state);
        if (!isCurrentLocked(request))
            return false;
        if (_enabled)
            return true;
        if (!request.interactive)
            return false;
    }
    if (_write)
        _write(QStringLiteral("enabled"));
    // A disable may have come during the write. Its own "disabled" waits for _queue and so lands
    // after this "enabled"; the flag must stay off too.
    std::lock_guard state(_state);
    if (!isCurrentLocked(request))
        return false;
    _enabled = true;
    return true;
}

void DriveConsentState::apply(const DriveConsentRequest& request, const std::function<void()>& action)
{
    // The queue stays locked while the action runs, so the action must not call begin, enable,
    // apply or disable on this object.
    std::lock_guard queue(_queue);
    if (!isCurrent(request))
        throw StateError(QStringLiteral("Drive consent changed"));
    action();
}

void DriveConsentState::disable(const std::function<void()>& after, const std::function<void()>& atOnce)
{
    {
        std::lock_guard state(_state);
        ++_generation;
        _enabled = false;
        _loaded = true;  // a load still running cannot switch consent back on
    }
    // Runs with neither mutex held and before the wait for the queue, so a blocked record write
    // does not delay it.
    if (atOnce)
        atOnce();
    std::lock_guard queue(_queue);
    if (_write)
        _write(QStringLiteral("disabled"));
    if (after)
        after();
}

bool DriveConsentState::isCurrent(const DriveConsentRequest& request) const
{
    std::lock_guard state(_state);
    return isCurrentLocked(request);
}

bool DriveConsentState::isCurrentLocked(const DriveConsentRequest& request) const
{
    return request.generation == _generation && (_enabled || request.interactive);
}

bool DriveConsentState::enabled() const
{
    std::lock_guard state(_state);
    return _enabled;
}

std::int64_t DriveConsentState::generation() const
{
    std::lock_guard state(_state);
    return _generation;
}
