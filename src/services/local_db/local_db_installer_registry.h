#pragma once

#include "services/local_db/local_db_installer_slot.h"

#include <QList>
#include <QString>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

class Database;

// The one place where other subsystems plug their schema installers into the clinic
// database's create, upgrade and open sequences. Each installer runs with the database (or
// the transaction of the running step) and fails by throwing, which fails the step that called
// it. A slot without an installer does nothing and says so in one debug line, so that a step
// whose subsystem is not built in is visible rather than silently skipped.
class LocalDbInstallerRegistry {
public:
    struct Context {
        // installSyncSchemaV27's primary tenant namespace: none at create and upgrade, the bound
        // namespace (if any) at every open.
        std::optional<QString> primaryTenantNamespace;
    };
    using Installer = std::function<void(Database&, const Context&)>;

    LocalDbInstallerRegistry() = default;
    LocalDbInstallerRegistry(const LocalDbInstallerRegistry&) = delete;
    LocalDbInstallerRegistry& operator=(const LocalDbInstallerRegistry&) = delete;

    // The program's registry, filled by the subsystems at start-up before the database opens.
    static LocalDbInstallerRegistry& shared();

    // Fills the slot (replacing what it held); an empty function empties it.
    void install(LocalDbInstallerSlot slot, Installer installer);
    void clear(LocalDbInstallerSlot slot);
    bool isFilled(LocalDbInstallerSlot slot) const;
    QList<LocalDbInstallerSlot> emptySlots() const;

    // Runs the slot's installer; an empty slot does nothing.
    void run(LocalDbInstallerSlot slot, Database& db, const Context& context = {}) const;

    // The installer's own name ("installSyncSchemaV27", "CsvImportSchema.create", ...).
    static QString slotName(LocalDbInstallerSlot slot);
    static QList<LocalDbInstallerSlot> allSlots();

private:
    mutable std::mutex _mutex;
    std::map<LocalDbInstallerSlot, Installer> _installers;
};
