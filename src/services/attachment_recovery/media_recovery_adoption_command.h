#pragma once

#include "runtime/json_value.h"
#include "services/app_event_subscription.h"
#include "services/attachment_recovery/media_recovery_confirmation.h"
#include "services/attachment_recovery/media_recovery_context.h"
#include "services/attachment_recovery/media_recovery_preview.h"
#include "services/drive/drive_media_descriptor_page.h"
#include "services/sync/sync_quarantine_retry_scheduler.h"

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class AppEventBus;
class ClinicUserStore;
class ClinicalTransportAuthorization;
class Database;
class DefaultRegistryLifecycleCoordinator;
class EncryptedMediaBackupService;
class LocalDbMediaRecoveryStaging;
class LocalDbService;
class MediaRestoreAuthorities;
class PrivilegedActionGuard;
struct MediaRecoveryAdoptionIntent;

// The administrator's adoption of a Drive copy for an attachment whose record carries no
// content hash: the candidates (one owner, no expected hash), one bounded preview at a time,
// and, after user presence, the copy written as a new sealed file "recovered-<uuid>.<ext>"
// under the adoption staging journal and the owner saved pointing at it with its hash (a new
// current version, a new sync event and its Drive outbox row). Files already on disk are never
// touched.
//
// Every step proves again that the same administrator, signed in the same time, on the same
// registry session, database binding, transport lease and Drive account is in charge; a change
// of any of them, a roster change, a clear of sensitive caches, a registry generation change,
// an edit event of the owner or a Drive account event cancels the current preview and every
// step in flight (`cancel`). A 1-second watchdog cancels as soon as the preview's lease lapses.
//
// The operations are synchronous (the screen runs them off the UI thread), one at a time;
// `cancel` may come from any thread. Every refusal of candidatePage, retainedStagingCount and
// prepare is MediaRecoveryAdoptionDenied; confirm answers through its result only.
class MediaRecoveryAdoptionCommand {
public:
    using Timer = SyncQuarantineRetryScheduler::Timer;
    static constexpr std::chrono::milliseconds kWatchdogInterval{1000};

    // What the command works with. The program's composition installs the process's.
    struct Services {
        LocalDbService* db = nullptr;
        ClinicalTransportAuthorization* authorization = nullptr;
        EncryptedMediaBackupService* backup = nullptr;
        const MediaRestoreAuthorities* authorities = nullptr;
        LocalDbMediaRecoveryStaging* staging = nullptr;
        ClinicUserStore* users = nullptr;
        PrivilegedActionGuard* guard = nullptr;
        AppEventBus* bus = nullptr;
        // The issuer the lease's Drive binding must carry (Google's sign-in issuer).
        QString googleIssuer;
        // The registry runtime's lifecycle coordinator that the review is opened with (none when
        // this build has no registry runtime).
        std::function<std::shared_ptr<DefaultRegistryLifecycleCoordinator>()> registryLifecycle;
        // The watchdog's timer (default: a single shot on the application's thread).
        std::function<std::unique_ptr<Timer>()> watchdogTimer;

        bool complete() const;
    };

    MediaRecoveryAdoptionCommand(std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle, Services services);
    ~MediaRecoveryAdoptionCommand();
    MediaRecoveryAdoptionCommand(const MediaRecoveryAdoptionCommand&) = delete;
    MediaRecoveryAdoptionCommand& operator=(const MediaRecoveryAdoptionCommand&) = delete;

    DriveMediaDescriptorPage candidatePage(const std::optional<QString>& afterObjectId = std::nullopt);
    std::optional<int> retainedStagingCount();
    std::shared_ptr<MediaRecoveryPreview> prepare(const DriveMediaDescriptor& candidate);
    bool isCurrentPreview(const std::shared_ptr<MediaRecoveryPreview>& preview);
    MediaRecoveryConfirmation confirm(const std::shared_ptr<MediaRecoveryPreview>& preview);
    void cancel();
    void dispose();

    // A hook run at the named steps of an adoption ("adoption_reserved": the journal holds the
    // record, no byte is written; "adoption_written": the sealed file is complete, the owner is
    // not saved; "adoption_committed": the owner's save committed, nothing is read back yet),
    // for tests that stop the process there.
    static void setStepHook(std::function<void(const QString& step)> hook);

private:
    template <class F>
    auto framed(F&& body);
    // What a liveness check covers: `command` also requires that the preview was not cancelled
    // since the context was taken; `access` checks the person, roster, caches, database binding,
    // lease and registry session only (the read-back after a save, which the save's own change
    // event has cancelled by then, at any moment).
    enum class Liveness { command, access };
    MediaRecoveryContext _captureContext(Liveness liveness = Liveness::command);
    RegistrySession _admin();
    bool _live(const MediaRecoveryContext& context, Liveness liveness = Liveness::command) const;
    bool _actorCurrent(Database& tx, const MediaRecoveryContext& context, Liveness liveness = Liveness::command) const;
    bool _actorCurrentInTransaction(const MediaRecoveryContext& context, Liveness liveness = Liveness::command) const;
    bool _readBackCommit(const MediaRecoveryContext& context, const MediaRecoveryAdoptionIntent& intent,
                         const QString& patientId);
    static bool _sameSession(const RegistrySession& a, const RegistrySession& b);
    std::optional<MediaRecoveryAdoptionIntent> adopt(const std::shared_ptr<MediaRecoveryPreview>& preview, bool& started);
    void armWatchdog(std::uint64_t generation);
    void watchdogFired(std::uint64_t generation);
    void onAppEvent(const QString& type, const JsonObject& payload);

    std::shared_ptr<DefaultRegistryLifecycleCoordinator> _lifecycle;
    Services _services;
    int _generationSubscription = -1;
    int _userListener = -1;
    int _rosterListener = -1;
    AppEventSubscription _editSubscription;
    std::unique_ptr<Timer> _watchdog;

    mutable std::mutex _mutex;
    std::shared_ptr<MediaRecoveryPreview> _preview;
    std::uint64_t _generation = 0;
    bool _busy = false;
    bool _disposed = false;
};
