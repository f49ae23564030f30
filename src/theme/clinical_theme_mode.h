#pragma once

#include <QObject>

// The user's choice between the two palettes, shared by every application root. It starts
// as light, is restored before the first frame and stored on the device under
// "clinical_theme_mode" ("dark" or "light").
class ClinicalThemeMode : public QObject {
    Q_OBJECT
public:
    enum class Mode { light, dark, system };

    static ClinicalThemeMode& instance();
    static Mode current() { return instance()._current; }

    // Reads the stored mode: dark only for exactly "dark"; anything else, a missing value
    // or a failing store gives light. Never throws.
    static void restore();
    // Sets the mode at once (a mode that follows the system counts as light), then stores
    // it; a failure to store is dropped and the new mode stays in force.
    static void select(Mode mode);

    static QString preferenceKey() { return QStringLiteral("clinical_theme_mode"); }

Q_SIGNALS:
    void changed(ClinicalThemeMode::Mode mode);

private:
    ClinicalThemeMode() = default;
    void set(Mode mode);
    Mode _current = Mode::light;
};
