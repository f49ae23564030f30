#pragma once

#include "services/access_gate/clinic_operating_mode.h"

#include <QString>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

class AccessGateEnvironment;

// The access gate's validation passes, without the screen: one pass stops the runtime, opens
// the database, checks the configuration and the stored clinic settings, validates the device's
// registry session against the identities stored on the device and records the outcome; then
// the result starts or stops the runtime through the authorization applier.
//
// What a pass answers:
//  - confirmed: authorised, mode `registryGoverned`;
//  - refused ("registry_device_denied" on two passes in a row, or the gate's own
//    "local_binding": other stored identities, a status other than "authorized", a tenant
//    namespace that cannot be bound): not authorised, and the device loses its standing;
//  - a first "registry_device_denied": the stored standing, and one more pass is asked for at
//    once to confirm it;
//  - registry unreachable, or any other failure of the pass: the device's stored standing, so
//    that a transient error never locks a clinic out of its local work;
//  - registry not configured: not authorised (stored as such);
//  - clinic group or clinic code missing: not authorised, standing unchanged.
// A runtime that fails to start leaves the result authorised (local work goes on) with the
// transports torn down until a later pass. Runs on one worker at a time; `requestAnotherPass`
// and the flags may be read from any thread.
class AccessGatePass {
public:
    using Applier = std::function<void(std::optional<ClinicOperatingMode>)>;  // throws on failure
    using StepNote = std::function<void(const QString& step)>;

    struct Result {
        bool authorised = false;
        std::optional<ClinicOperatingMode> mode;
    };
    struct Applied {
        bool authorised = false;      // what the gate shows: home (true) or setup (false)
        bool runtimeStarted = false;  // the transports run under this pass
    };

    static const QString kDenied;          // "registry_device_denied"
    static const QString kAccountMoved;    // "registry_google_binding_mismatch"
    static const QString kDenialSetting;   // "registry_last_denial_code"
    static const QString kMovedSetting;    // "registry_account_moved_notice"

    AccessGatePass(AccessGateEnvironment& environment, Applier applier, StepNote note);

    // One pass; never fails.
    Result validateAccess();
    // The result applied to the runtime.
    Applied applyResult(const Result& result);
    // The runtime stopped (the gate left the screen).
    bool transitionRuntime(std::optional<ClinicOperatingMode> mode);

    void requestAnotherPass() { _morePasses = true; }
    // Clears and answers the request for one more pass.
    bool takeAnotherPassRequest() { return _morePasses.exchange(false); }

    std::optional<QString> pendingDenial() const;
    std::optional<QString> confirmedDenial() const;
    bool accountMoved() const { return _accountMoved; }
    bool unfinishedMoveShown() const { return _unfinishedMoveShown; }
    void markUnfinishedMoveShown() { _unfinishedMoveShown = true; }
    QString currentStep() const;

private:
    bool validateStrictSession();
    void noteStep(const QString& step);
    void loadMarks();

    AccessGateEnvironment& _environment;
    Applier _applier;
    StepNote _note;
    mutable std::mutex _mutex;
    QString _step = QStringLiteral("starting");
    std::optional<QString> _pendingDenial;
    std::optional<QString> _confirmedDenial;
    bool _denialMarkLoaded = false;
    bool _movedMarkLoaded = false;
    std::atomic<bool> _accountMoved{false};
    std::atomic<bool> _unfinishedMoveShown{false};
    std::atomic<bool> _morePasses{false};
};
