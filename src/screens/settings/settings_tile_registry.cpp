/*
 * Keeps the Settings tiles in one list in registration order, looked up by id, and hands out
 * copies so that builders can run without the lock. The methods that touch the list lock the mutex
 * themselves, and it is not recursive, so composed ones such as fillWithRoute call them without
 * holding it.
 */
#include "screens/settings/settings_tile_registry.h"

#include "screens/settings/settings_screen.h"

#include <algorithm>

SettingsTileRegistry& SettingsTileRegistry::shared()
{
    // Registration runs inside this one-time initialiser, so it must use the registry it is
    // handed: calling shared() from there would re-enter an unfinished static.
    static SettingsTileRegistry registry(true);
    return registry;
}

SettingsTileRegistry::SettingsTileRegistry(bool withDefaults)
{
    if (withDefaults)
        installDefaults();
}

void SettingsTileRegistry::installDefaults() { SettingsScreen::registerOwnTiles(*this); }

void SettingsTileRegistry::add(SettingsTile tile)
{
    std::lock_guard lock(_mutex);
    for (SettingsTile& existing : _tiles) {
        if (existing.id == tile.id) {
            // Replaced in place, so the tile keeps its rank among others of equal position.
            existing = std::move(tile);
            return;
        }
    }
    _tiles.append(std::move(tile));
}

namespace {
std::function<QWidget*(const SettingsTileContext&)> routeBuilder(const QString& title, const QString& text,
                                                                 const QString& route, ClinicalIcon icon)
{
    return [title, text, route, icon](const SettingsTileContext& context) -> QWidget* {
        // Copied because the tap comes after the builder has returned, when the context may be
        // gone. Without a pushRoute the tile still shows, but a tap does nothing.
        const auto push = context.pushRoute;
        return context.page->buildSettingTile(text, icon, title, [push, route] {
            if (push)
                push(route);
        });
    };
}
}  // namespace

void SettingsTileRegistry::addRoute(const QString& id, SettingsSection section, int position, const QString& title,
                                    const QString& text, const QString& route, bool adminOnly, ClinicalIcon icon)
{
    add({id, section, position, title, routeBuilder(title, text, route, icon), adminOnly, false});
}

bool SettingsTileRegistry::fill(const QString& id, std::function<QWidget*(const SettingsTileContext&)> builder)
{
    std::lock_guard lock(_mutex);
    for (SettingsTile& existing : _tiles) {
        if (existing.id == id) {
            existing.builder = std::move(builder);
            return true;
        }
    }
    return false;
}

bool SettingsTileRegistry::fillWithRoute(const QString& id, const QString& text, const QString& route, ClinicalIcon icon)
{
    // Lookup and fill lock separately: if the tile is removed in between, fill returns false.
    const std::optional<SettingsTile> slot = tile(id);
    if (!slot)
        return false;
    return fill(id, routeBuilder(slot->title, text, route, icon));
}

void SettingsTileRegistry::remove(const QString& id)
{
    std::lock_guard lock(_mutex);
    _tiles.removeIf([&id](const SettingsTile& tile) { return tile.id == id; });
}

std::optional<SettingsTile> SettingsTileRegistry::tile(const QString& id) const
{
    std::lock_guard lock(_mutex);
    for (const SettingsTile& existing : _tiles) {
        if (existing.id == id)
            return existing;
    }
    return std::nullopt;
}

QList<SettingsTile> SettingsTileRegistry::tilesIn(SettingsSection section) const
{
    QList<SettingsTile> out;
    {
        std::lock_guard lock(_mutex);
        for (const SettingsTile& tile : _tiles) {
            if (tile.section == section)
                out.append(tile);
        }
    }
    // Sorts the copy, after the lock is released. Positions 20, 10, 20 registered as A, B, C come
    // out as B, A, C.
    std::stable_sort(out.begin(), out.end(), [](const SettingsTile& a, const SettingsTile& b) { return a.position < b.position; });
    return out;
}
