#pragma once

#include "services/local_db/local_db_service.h"
#include "services/registry/supabase_config.h"

#include <QtGlobal>
#include <memory>
#include <optional>

class Clock;
class DeviceKeyGateway;
class ExternalUrlLauncher;
class ClinicalFileSaveDialog;
class QMainWindow;
class RegistryRuntimeHolders;
class SecureStorage;

// The parts of the program that belong to the machine it runs on, each replaceable on its own:
// the program takes the desktop's, a test gives a stand-in for the one it needs to control (a
// temporary database, in-memory secure storage, a software key gateway, the registry's and
// Google's stand-ins on 127.0.0.1, a recording browser). An unset part is the program's own.
struct Platform {
    // The window whose native channels carry the device keys and text recognition (none: no
    // window; the device keys are then given below).
    QMainWindow* window = nullptr;
    // The clinic database's parts: its secure storage (default the one below), preferences
    // file, data root, database factory, clock, schema and event bus (each unset one the
    // desktop's, as the database service defaults it). The composition makes the service.
    LocalDbService::Dependencies database;
    // The program's own composition: the database service it makes is the process's
    // (LocalDbService::instance(), the storage paths) and lives as long as the process. Tests
    // leave it off, so that each composition is its own.
    bool processWide = false;
    // Secure storage (default the desktop's Secret Service).
    std::shared_ptr<SecureStorage> secureStorage;
    // The device-key gateway (default the resilient gateway over the window's channel, with
    // the software gateway as its fallback).
    std::shared_ptr<DeviceKeyGateway> deviceKeys;
    // The hosted registry's endpoints and keys, and Google's (default the build's settings).
    std::optional<SupabaseConfig> registry;
    // Where the registry runtime is published (default the process's holders).
    RegistryRuntimeHolders* registryHolders = nullptr;
    // The browser of the Google sign-in and of the WhatsApp hand-offs (default the desktop's).
    std::shared_ptr<ExternalUrlLauncher> browser;
    // The sign-in's loopback port (default the fixed one; a test takes any free port, 0).
    std::optional<quint16> googleLoopbackPort;
    // The save dialog every placed file asks (default the desktop's).
    std::shared_ptr<ClinicalFileSaveDialog> fileSaveDialog;
    // Wall-clock time (default the system clock).
    const Clock* clock = nullptr;
};
