#pragma once

#include "screens/account_deletion_help.h"
#include "services/security/device_key_custody.h"

#include <QPointer>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class ClinicalButton;
class ClinicalTextLabel;
class ClinicalTextField;
class QStackedLayout;
class QTimer;
class QVBoxLayout;
class SyncSetupServices;
struct RegistrySetupAttempt;

// The device setup screen ("/setup", and the access gate's view while this device is not
// authorised). Staff type the clinic code (the clinic group), a device name, the clinic join
// code and, on a new clinic's first device, the bootstrap code; "Save and connect" signs in
// with Google, adopts a registration the registry already authorised for this installation or
// enrols the device, stores the clinic identity and the registry standing, and then either
// hands over to the gate ("/home") or turns into the approval wait. The wait polls the
// registry every 15 s on the event loop (one poll at a time, stopped when the screen goes),
// sends the approval request (a proof of the device keys after the presence prompt) and
// explains every refusal. Every registry call runs off the UI thread; a result that comes back
// after the screen is gone, or after the state it belonged to was left, changes nothing.
class SyncSetupScreen : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::shared_ptr<SyncSetupServices> services;
        // The registry side of "Request account deletion" (empty: no account).
        std::function<AccountDeletionHelp::Registry()> accountDeletion;
        // Replaces this screen by the route ("/home"), where the access gate takes over.
        std::function<void(const QString& route)> replaceRoute;
        // Asks whether to release the device binding and answers on the UI thread; the
        // screen's own destructive dialog when not given.
        std::function<void(QWidget* context, std::function<void(bool confirmed)>)> confirmRelease;
        // The version and build number, or none (no label).
        std::function<std::optional<QString>()> readBuildLabel;
        // The approval poll's period; tests that drive the ticks themselves set it long.
        int pollIntervalMs = 15'000;
    };

    explicit SyncSetupScreen(Options options, QWidget* parent = nullptr);
    ~SyncSetupScreen() override;

    // The failure of the adoption probe that must be shown, or null when enrollment may go
    // ahead.
    static std::exception_ptr adoptProbeFailureToSurface(const std::exception_ptr& error);
    // Empty passes; otherwise exactly 43 characters of A–Z, a–z, 0–9, "_" and "-".
    static std::optional<QString> validateBootstrapCode(const QString& text);

    // The screen's actions, as its controls run them.
    void save();
    void signOutGoogle();
    void releaseDeviceBinding();
    void sendApprovalProof();
    void cancelWaiting();
    void releaseAndStartOver();
    // One tick of the running approval poll (what its 15 s timer runs); nothing without one.
    void firePollTimer();

    bool isWaiting() const { return _waiting; }
    bool isSaving() const { return _saving; }
    bool isSigningOut() const { return _signingOut; }
    bool isReleasing() const { return _releasing; }
    bool isProofInFlight() const { return _proofInFlight; }
    bool isPollInFlight() const { return _pollInFlight; }
    bool isPolling() const;
    int pollTimerInterval() const;
    bool registrationWithdrawn() const { return _registrationWithdrawn; }
    bool offersRelease() const { return _offerRelease; }
    bool isLoaded() const { return _loadsPending == 0; }
    std::optional<QString> setupMessage() const { return _setupMessage; }
    // The approval wait's body as shown.
    QString waitingText() const;
    QString footerText() const;
    ClinicalTextField* clinicGroupField() const { return _clinicGroup; }
    ClinicalTextField* deviceNameField() const { return _deviceName; }
    ClinicalTextField* joinCodeField() const { return _joinCode; }
    ClinicalTextField* bootstrapCodeField() const { return _bootstrapCode; }

private:
    struct SaveResult;
    struct PollResult;
    struct ProofDenial;

    void loadExisting();
    void loadKeyCustody();
    void loadBuildLabel();
    void finishLoad();
    void showSetupMessage(const QString& message);
    void abandonProofCeremony();
    void startWaitingLoop();
    void pollTick(int generation, QPointer<QTimer> timer);
    void applySave(const SaveResult& result);
    void resumeConflictingEnrollment();
    void releaseDeviceBinding(std::function<void()> finished);
    void stopPollTimer();
    void refresh();
    void rebuildMessageCard();
    void rebuildWaitingView();
    QWidget* buildForm();
    QWidget* buildWaiting();

    // Worker-side steps (no widget work).
    static std::optional<QString> adoptExistingEnrollment(SyncSetupServices& services, const QString& deviceName,
                                                          const QString& joinCode);
    static void cacheRegistryAttempt(SyncSetupServices& services, const RegistrySetupAttempt& attempt, const QString& deviceName);
    static ProofDenial describeDeniedRegistration(SyncSetupServices& services, const QString& deviceName, const QString& joinCode);

    Options _options;
    std::shared_ptr<SyncSetupServices> _services;
    bool _registryConfigured = false;

    ClinicalTextField* _clinicGroup = nullptr;
    ClinicalTextField* _deviceName = nullptr;
    ClinicalTextField* _joinCode = nullptr;
    ClinicalTextField* _bootstrapCode = nullptr;
    QWidget* _formFields = nullptr;

    bool _saving = false;
    bool _signingOut = false;
    bool _waiting = false;
    std::optional<QString> _setupMessage;
    DeviceKeyCustody _keyCustody = DeviceKeyCustody::undecided;
    std::optional<QString> _buildLabel;
    bool _pollInFlight = false;
    int _pollGeneration = 0;
    std::optional<QString> _waitingMessage;
    bool _proofInFlight = false;
    int _proofGeneration = 0;
    bool _offerRelease = false;
    bool _registrationWithdrawn = false;
    bool _releasing = false;
    QPointer<QTimer> _pollTimer;
    std::function<void()> _pollTimerTick;
    int _loadsPending = 3;

    QStackedLayout* _views = nullptr;
    QWidget* _formView = nullptr;
    QWidget* _waitingView = nullptr;
    QVBoxLayout* _messageSlot = nullptr;
    QVBoxLayout* _waitingSlot = nullptr;
    ClinicalTextLabel* _footer = nullptr;
    ClinicalButton* _saveButton = nullptr;
    ClinicalButton* _themeButton = nullptr;
    ClinicalButton* _signOutButton = nullptr;
    QPointer<QWidget> _messageCard;
    QPointer<QWidget> _waitingState;
    QWidget* _recoveryButton = nullptr;
};
