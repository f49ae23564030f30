#pragma once

#include <QStringList>
#include <memory>

struct LocalDbHooks;
class SyncAdmissionRoster;
struct SupabaseConfig;
class ClinicalResourceCapabilityPublication;
class DeviceKeyGateway;
class ExternalUrlLauncher;
class LocalDbService;

// The program's one installation of the database service's hooks: every hook whose owner this
// build has is connected here, and the program (HalvyraMain) runs exactly this before the first
// open. Tests that exercise what staff get build the same composition instead of their own.
//
// The hooks still on their stand-ins after it are those whose owners are not built yet
// (restore, LAN delivery, the media drainers and queues, the cloud sync caches, the dental screening identity check and the hosted device-table calls), plus the
// test-only observation seams (joinOpenInFlight, startupMigrationStep).
class LocalDbComposition {
public:
    LocalDbComposition() = delete;

    // Fills in the owners' hooks over whatever `hooks` holds; `registry` is this build's hosted
    // registry settings and `roster` the process's admission roster (its floor store is bound at
    // every open, and the clinic's identity settings forget it).
    static void configureHooks(LocalDbHooks& hooks, const SupabaseConfig& registry,
                               std::shared_ptr<SyncAdmissionRoster> roster);
    // The same, installed on the service, with the roster as the inbound apply's source
    // authority. Without a roster the service gets one of its own.
    static std::shared_ptr<SyncAdmissionRoster> install(LocalDbService& db, const SupabaseConfig& registry,
                                                        std::shared_ptr<SyncAdmissionRoster> roster = nullptr);
    // The runtime hooks: the capability publication (at start-up and whenever the device becomes
    // authorised; the publication is returned for the start-up step that runs it) and the dental
    // runtime's rebuild and clear.
    static std::shared_ptr<ClinicalResourceCapabilityPublication> installRuntime(LocalDbService& db,
                                                                                 std::shared_ptr<DeviceKeyGateway> deviceKeys);
    // The record services over the open database: booking and billing through the service's
    // stores and read binding (payments sealed by the privileged action guard), and messaging
    // (consent, the WhatsApp hand-off on `launcher`, templates).
    static void installRecordServices(LocalDbService& db, std::shared_ptr<ExternalUrlLauncher> launcher);
};
