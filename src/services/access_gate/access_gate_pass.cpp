/*
 * Decides whether this device may open the clinic's data, in one pass that stops the runtime,
 * opens the database, checks the configuration and stored settings and then asks the registry. The
 * registry check ends as confirmed, refused or unreachable, and an unreachable registry leaves the
 * stored standing to answer. The caller hands the result of validateAccess() to applyResult(),
 * which starts or stops the runtime to match. The step and the denial codes are read through
 * accessors under _mutex, and callbacks into the environment, the applier and the step note run
 * outside that lock.
 */
#include "services/access_gate/access_gate_pass.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/text_utils.h"
#include "services/access_gate/access_gate_binding_refused.h"
#include "services/access_gate/access_gate_environment.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_unavailable.h"
#include "services/registry/registry_setup_unavailable.h"

const QString AccessGatePass::kDenied = QStringLiteral("registry_device_denied");
const QString AccessGatePass::kAccountMoved = QStringLiteral("registry_google_binding_mismatch");
const QString AccessGatePass::kDenialSetting = QStringLiteral("registry_last_denial_code");
const QString AccessGatePass::kMovedSetting = QStringLiteral("registry_account_moved_notice");

namespace {
void logReason(const QString& reason) { HV_DEBUG("AuthWrapper: ", QStringLiteral("reason=") + reason); }

// An unset key and one that holds only blanks both come back empty, so callers need to test
// isEmpty() alone.
QString trimmedSetting(AccessGateEnvironment& environment, const QString& key)
{
    return TextUtils::trim(environment.getSetting(key).value_or(QString()));
}
}  // namespace

AccessGatePass::AccessGatePass(AccessGateEnvironment& environment, Applier applier, StepNote note)
    : _environment(environment), _applier(std::move(applier)), _note(std::move(note))
{
}

std::optional<QString> AccessGatePass::pendingDenial() const
{
    std::lock_guard lock(_mutex);
    return _pendingDenial;
}

std::optional<QString> AccessGatePass::confirmedDenial() const
{
    std::lock_guard lock(_mutex);
    return _confirmedDenial;
}

QString AccessGatePass::currentStep() const
{
    std::lock_guard lock(_mutex);
    return _step;
}

void AccessGatePass::noteStep(const QString& step)
{
    {
        // The lock ends with this block, before the note is called, so a note that reads
        // currentStep() does not meet a lock held by its own thread.
        std::lock_guard lock(_mutex);
        _step = step;
    }
    if (_note)
        _note(step);
}

void AccessGatePass::loadMarks()
{
    // Each mark is read once per gate; its errors never fail a pass.
    if (!_movedMarkLoaded) {
        // Set before the read, so a read that throws is not tried again by this gate. That is why
        // validateAccess() opens the database before it calls loadMarks().
        _movedMarkLoaded = true;
        try {
            if (trimmedSetting(_environment, kMovedSetting) == QLatin1String("1"))
                _accountMoved = true;
        } catch (...) {
        }
    }
    if (!_denialMarkLoaded) {
        _denialMarkLoaded = true;
        try {
            const QString code = trimmedSetting(_environment, kDenialSetting);
            std::lock_guard lock(_mutex);
            _confirmedDenial = code.isEmpty() ? std::nullopt : std::optional<QString>(code);
        } catch (...) {
        }
    }
}

// Starts the runtime in `mode`, or stops it when there is none, and turns an exception from the
// applier into false. A failed start is followed by a stop, so that a half-started runtime is not
// left running; a failed stop is only logged. The earlier step is put back at the end: called
// during "runtime", it shows "stopping background sync" and then "runtime" again.
bool AccessGatePass::transitionRuntime(std::optional<ClinicOperatingMode> mode)
{
    const QString previous = currentStep();
    noteStep(mode ? QStringLiteral("starting backup and sync") : QStringLiteral("stopping background sync"));
    bool ok = true;
    try {
        if (_applier)
            _applier(mode);
    } catch (...) {
        ok = false;
        logReason(QStringLiteral("runtime_authorization_failed"));
        if (mode) {
            try {
                if (_applier)
                    _applier(std::nullopt);
            } catch (...) {
                logReason(QStringLiteral("runtime_teardown_failed"));
            }
        }
    }
    noteStep(previous);
    return ok;
}

AccessGatePass::Result AccessGatePass::validateAccess()
{
    const auto standing = [this]() -> Result {
        // A failure that is not a refusal leaves the device with its last confirmed standing.
        try {
            if (_environment.storedAuthorization())
                return Result{true, ClinicOperatingMode::registryGoverned};
        } catch (...) {
        }
        // A standing that cannot be read counts as not authorised.
        return Result{};
    };
    try {
        noteStep(QStringLiteral("runtime"));
        // Nothing may sync while the standing is being settled, so the runtime is stopped first;
        // if that fails, the pass ends here with the stored standing.
        if (!transitionRuntime(std::nullopt))
            return standing();

        noteStep(QStringLiteral("database"));
        _environment.openDatabase();
        loadMarks();

        noteStep(QStringLiteral("configuration"));
        if (!_environment.registryConfigured()) {
            logReason(QStringLiteral("strict_config_missing"));
            _environment.setAuthorized(false);
            return Result{};
        }

        noteStep(QStringLiteral("stored settings"));
        // Either setting being blank ends the pass as not authorised, but unlike the configuration
        // check above it leaves the stored standing as it was.
        if (trimmedSetting(_environment, QStringLiteral("clinic_group_id")).isEmpty()
            || trimmedSetting(_environment, QStringLiteral("clinic_code")).isEmpty()) {
            logReason(QStringLiteral("local_credentials_missing"));
            return Result{};
        }

        noteStep(QStringLiteral("registry validation"));
        if (validateStrictSession())
            return Result{true, ClinicOperatingMode::registryGoverned};
        return Result{};
    } catch (...) {
        logReason(QStringLiteral("initial_route_failed type=") + HalvyraError::typeNameOf(std::current_exception()));
        return standing();
    }
}

// True means admitted, not always confirmed just now: after a failure that is no refusal, the
// stored standing is the answer. An exception from reading that standing goes on to
// validateAccess(), which handles it.
bool AccessGatePass::validateStrictSession()
{
    if (!_environment.registryConfigured())
        return false;
    try {
        _environment.restoreRegistrySignIn();
        const RegistrySession session = _environment.refreshAuthorizedSession();
        const QString storedClinic = trimmedSetting(_environment, QStringLiteral("registry_clinic_id"));
        const QString storedDevice = trimmedSetting(_environment, QStringLiteral("registry_device_id"));
        // An unset stored id compares as empty text and so does not match a session that has one.
        // The exception is caught further down in this method, where it counts as a refusal at
        // once.
        if (storedClinic != session.clinicId || storedDevice != session.deviceId)
            throw AccessGateBindingRefused();
        // The registry says this very device was revoked or denied: it is refused at once (the
        // registry's own word, not a failed call), and the denial is kept so that the setup
        // screen tells staff why the device stopped.
        if (session.status == QLatin1String("revoked") || session.status == QLatin1String("denied")) {
            HV_DEBUG("AuthWrapper: ", QStringLiteral("reason=strict_validation_failed verdict=refused type=device_") + session.status);
            {
                std::lock_guard lock(_mutex);
                _pendingDenial.reset();
                _confirmedDenial = kDenied;
            }
            try {
                _environment.saveSetting(kDenialSetting, kDenied);
            } catch (...) {
            }
            _environment.setAuthorized(false);
            _environment.setAdmin(false);
            return false;
        }
        if (session.status != QLatin1String("authorized"))
            throw AccessGateBindingRefused();
        if (!_environment.bindTenantNamespace(session))
            throw AccessGateBindingRefused();

        // The session's standing as the registry has it now: a clinic's first key epoch is
        // made after its first device enrolled, and each administrator action or key rotation
        // moves these on. The capability receipt published once the device is confirmed
        // below is signed with them, and peers refuse a receipt that names an older one.
        _environment.saveSetting(QStringLiteral("registry_authorization_revision"),
                                 QString::number(session.authorizationRevision));
        _environment.saveSetting(QStringLiteral("registry_key_epoch"), QString::number(session.keyEpoch));
        // A failure after this point, such as in upsertOwnDevice(), is no refusal: the catch below
        // answers with the standing stored here, and the device stays admitted.
        _environment.setAuthorized(true);
        _environment.setAdmin(session.isAdmin);
        QString name = trimmedSetting(_environment, QStringLiteral("device_name"));
        if (name.isEmpty())
            name = QStringLiteral("Unknown Device");
        _environment.upsertOwnDevice(session.deviceId, name, session.status, session.isAdmin);
        _environment.pingDeviceActive(session.deviceId);
        {
            std::lock_guard lock(_mutex);
            _pendingDenial.reset();
            _confirmedDenial.reset();
        }
        _accountMoved = false;
        _unfinishedMoveShown = false;
        // The device is already admitted, so a failed write must not undo that. A mark left in the
        // settings is read again by the next gate's loadMarks().
        try {
            _environment.saveSetting(kMovedSetting, QString());
            _environment.saveSetting(kDenialSetting, QString());
        } catch (...) {
        }
        return true;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // An "unavailable" that carries the failure underneath is judged by that failure: a
        // denial wrapped by the session refresh or the lease still counts as a denial.
        std::exception_ptr cause = failure;
        std::optional<QString> code;
        std::optional<RegistryAuthorizationDenied::Code> refusal;
        bool ownRefusal = false;
        try {
            std::rethrow_exception(failure);
        } catch (const RegistryAuthorizationUnavailable& unavailable) {
            // One layer is taken off. A cause that is itself an "unavailable" yields no denial
            // code and counts as unreachable.
            if (unavailable.cause())
                cause = unavailable.cause();
        } catch (const AccessGateBindingRefused&) {
            ownRefusal = true;
        } catch (...) {
        }
        try {
            std::rethrow_exception(cause);
        } catch (const RegistryAuthorizationDenied& denied) {
            code = denied.code();
            refusal = denied.refusal();
        } catch (...) {
        }
        // A moved account is remembered for the notice but is not a refusal: `refused` stays false
        // and the stored standing answers.
        if (refusal == RegistryAuthorizationDenied::Code::googleBindingMismatch) {
            _accountMoved = true;
            try {
                _environment.saveSetting(kMovedSetting, QStringLiteral("1"));
            } catch (...) {
            }
        }
        bool refused = ownRefusal;
        {
            std::lock_guard lock(_mutex);
            const bool deviceDenied = refusal == RegistryAuthorizationDenied::Code::deviceDenied;
            // A device denial from a failed call needs two in a row with the same code. The first
            // finds _pendingDenial empty, stores the code, asks for another pass and leaves the
            // stored standing in force; the second finds the same code and refuses. A success or
            // another kind of failure in between clears the pending code, so the count starts
            // over, and a different denial code replaces it.
            if (deviceDenied && _pendingDenial == code)
                refused = true;
            if (deviceDenied && !refused) {
                _pendingDenial = code;
                _morePasses = true;
            } else {
                _pendingDenial.reset();
            }
        }
        HV_DEBUG("AuthWrapper: ", QStringLiteral("reason=strict_validation_failed verdict=")
                                      + (refused ? QStringLiteral("refused") : QStringLiteral("unreachable"))
                                      + QStringLiteral(" type=") + HalvyraError::typeNameOf(cause));
        if (refused) {
            {
                std::lock_guard lock(_mutex);
                _pendingDenial.reset();
                // The gate's own refusal has no registry code to show, so it clears the confirmed
                // denial and blanks the setting, which loadMarks() reads as no denial. A registry
                // denial keeps its code in both places.
                _confirmedDenial = ownRefusal ? std::nullopt : code;
            }
            try {
                _environment.saveSetting(kDenialSetting, ownRefusal ? QString() : code.value_or(QString()));
            } catch (...) {
            }
            _environment.setAuthorized(false);
            _environment.setAdmin(false);
            return false;
        }
        return _environment.storedAuthorization();
    }
}

AccessGatePass::Applied AccessGatePass::applyResult(const Result& result)
{
    Applied applied;
    // Both parts are needed: an authorised result without a mode is handled like a refusal, and
    // the runtime is stopped.
    if (result.authorised && result.mode) {
        // Whether the start worked is reported apart from the admission, so the caller can show
        // home with sync not running.
        applied.runtimeStarted = transitionRuntime(result.mode);
        // A runtime that could not start keeps the home screen: local work never waits for sync.
        applied.authorised = true;
    } else {
        transitionRuntime(std::nullopt);
    }
    return applied;
}
