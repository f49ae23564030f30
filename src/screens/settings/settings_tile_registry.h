#pragma once

#include "widgets/clinical/clinical_icon.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QWidget;
class SettingsScreen;

// The sections of the Settings page, top to bottom.
enum class SettingsSection { clinic, backupAndSync, devices, appearance, updates, advancedTools, dangerZone };

// What a tile's builder is given: the page (for dialogs, snackbars and the state it shows) and
// the way to other screens.
struct SettingsTileContext {
    SettingsScreen* page = nullptr;
    // Pushes a named route of the application; false for a route this build does not have.
    std::function<bool(const QString& route)> pushRoute;
    // Pushes a screen (the navigator takes it).
    std::function<void(QWidget* screen)> push;
};

// One tile of the Settings page. A tile without a builder is a slot whose owner is not part of
// this build: the page shows it disabled, with its title and "Not in this build yet".
struct SettingsTile {
    QString id;
    SettingsSection section = SettingsSection::clinic;
    int position = 0;  // order inside the section, ascending
    QString title;
    // Builds the tile's widget (usually SettingsScreen::buildSettingTile); null for a slot.
    std::function<QWidget*(const SettingsTileContext&)> builder;
    // Shown only on an administrator device (and hidden while an administrator change is in
    // flight).
    bool adminOnly = false;
    // Shown only when the build has a registry runtime.
    bool needsRegistry = false;
};

// The tiles of the Settings page, by section and position, so that each area of the program
// adds its own without editing the page. Registering a tile under an id that is already there
// replaces it (an owner taking over its slot keeps the slot's section and position when it
// gives none: use `fill`). Thread-safe; the page reads the registry each time it is built.
//
// The one-liner for a tile that opens an existing route:
//     SettingsTileRegistry::shared().addRoute("note-templates", SettingsSection::clinic, 140,
//         "Note templates", "Prompt sheets used from a visit note. ...", "/note-templates");
// and for filling a slot of the page with a route:
//     SettingsTileRegistry::shared().fillWithRoute("note-templates", "Prompt sheets ...", "/note-templates");
class SettingsTileRegistry {
public:
    // The program's registry, holding the page's own tiles and the slots of other areas.
    static SettingsTileRegistry& shared();
    // An empty registry (tests); `withDefaults` puts in the page's own tiles and slots.
    explicit SettingsTileRegistry(bool withDefaults = false);

    void add(SettingsTile tile);
    // A tappable tile that pushes `route`.
    void addRoute(const QString& id, SettingsSection section, int position, const QString& title, const QString& text,
                  const QString& route, bool adminOnly = false, ClinicalIcon icon = ClinicalIcon::chevronRight);
    // Gives the slot `id` its builder, keeping its section, position, title and flags; false
    // when there is no such tile.
    bool fill(const QString& id, std::function<QWidget*(const SettingsTileContext&)> builder);
    bool fillWithRoute(const QString& id, const QString& text, const QString& route,
                       ClinicalIcon icon = ClinicalIcon::chevronRight);
    void remove(const QString& id);

    std::optional<SettingsTile> tile(const QString& id) const;
    // The tiles of a section in position order (ties keep registration order).
    QList<SettingsTile> tilesIn(SettingsSection section) const;

    // Puts in the page's own tiles and the slots that other areas fill (see the .cpp).
    void installDefaults();

    // The text a slot tile shows.
    static QString notInThisBuild() { return QStringLiteral("Not in this build yet"); }

private:
    mutable std::mutex _mutex;
    QList<SettingsTile> _tiles;
};
