/*
 * Holds the palette choice in one shared object and keeps it in step with the preference store.
 * Both restore() and select() go through set(), which alone changes the mode and emits the signal.
 */
#include "theme/clinical_theme_mode.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "theme/theme_preference_store.h"

ClinicalThemeMode& ClinicalThemeMode::instance()
{
    // Never deleted, so the object outlives static destruction at exit.
    static ClinicalThemeMode* mode = new ClinicalThemeMode();
    return *mode;
}

void ClinicalThemeMode::set(Mode mode)
{
    if (_current == mode)
        return;
    // Assigned before the signal, so slots that call current() already see the new mode.
    _current = mode;
    Q_EMIT changed(mode);
}

void ClinicalThemeMode::restore()
{
    Mode mode = Mode::light;
    try {
        const std::optional<QString> stored = ThemePreferenceStore::current().readString(preferenceKey());
        if (stored && *stored == QStringLiteral("dark"))
            mode = Mode::dark;
    } catch (const HalvyraError& e) {
        HV_DEBUG("[Theme] ", QStringLiteral("theme_mode_restore_failed ") + QString::fromLatin1(e.typeName()));
    } catch (const std::exception&) {
        HV_DEBUG("[Theme] ", QStringLiteral("theme_mode_restore_failed std::exception"));
    }
    // Runs after either handler too, so a failed read applies light.
    instance().set(mode);
}

void ClinicalThemeMode::select(Mode mode)
{
    const Mode effective = mode == Mode::dark ? Mode::dark : Mode::light;
    // Applied before the write, so a store that throws cannot hold back the switch.
    instance().set(effective);
    try {
        ThemePreferenceStore::current().writeString(preferenceKey(),
                                                    effective == Mode::dark ? QStringLiteral("dark") : QStringLiteral("light"));
    } catch (const HalvyraError& e) {
        HV_DEBUG("[Theme] ", QStringLiteral("theme_mode_store_failed ") + QString::fromLatin1(e.typeName()));
    } catch (const std::exception&) {
        HV_DEBUG("[Theme] ", QStringLiteral("theme_mode_store_failed std::exception"));
    }
}
