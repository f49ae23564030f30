#pragma once

#include "services/drive/drive_consent_request.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

// This device's consent to use Google Drive, kept in secure storage as "drive_consent_device_v1"
// ("enabled" or "disabled"; absent counts as enabled, any other text as disabled). Changes of
// the record run one after another; a disable takes effect at once, before its write, and raises
// the generation, so that a request begun before it (a sign-in still open in the browser) can
// neither switch consent back on nor store what it obtained. Thread-safe; the record functions
// may block.
class DriveConsentState {
public:
    static constexpr const char* RecordKey = "drive_consent_device_v1";

    using ReadRecord = std::function<std::optional<QString>()>;
    using WriteRecord = std::function<void(const QString&)>;

    DriveConsentState(ReadRecord read, WriteRecord write);

    // Waits for queued changes, loads the record once (a failed load is tried again next time
    // and passes its error on); none when a disable came in between, or when consent is off and
    // the request is not interactive.
    std::optional<DriveConsentRequest> begin(bool interactive = false);
    // Whether consent is (now) on for the request: an interactive request writes "enabled".
    bool enable(const DriveConsentRequest& request);
    // Runs the action, queued, only while the request is current; else StateError
    // "Drive consent changed".
    void apply(const DriveConsentRequest& request, const std::function<void()>& action);
    // Consent off at once, then `atOnce` runs; then, queued, "disabled" is written and `after`
    // runs. Errors of the write and of `after` pass on.
    void disable(const std::function<void()>& after, const std::function<void()>& atOnce = {});

    // Current: same generation, and consent on or the request interactive.
    bool isCurrent(const DriveConsentRequest& request) const;
    bool enabled() const;
    std::int64_t generation() const;

private:
    bool isCurrentLocked(const DriveConsentRequest& request) const;

    ReadRecord _read;
    WriteRecord _write;
    std::mutex _queue;  // held by one change of the record at a time (and by the load)
    mutable std::mutex _state;
    bool _loaded = false;
    bool _enabled = false;
    std::int64_t _generation = 0;
};
