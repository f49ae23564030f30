#pragma once

#include "theme/app_theme.h"

#include <QObject>
#include <QPointer>
#include <QVariantAnimation>

class QWidget;

// Installs a theme on a root widget: everything below the root finds it through
// AppTheme::of. The scope follows ClinicalThemeMode (light palette theme for light, dark for
// dark) and animates a switch with the palette choreography over `switchDurationMs`
// (400 ms for the main root, 200 ms for the boot, failure and unsupported-platform roots).
// Standard Qt controls receive the matching QPalette on every step and the style sheet
// when a switch ends.
class AppThemeScope : public QObject {
    Q_OBJECT
public:
    AppThemeScope(QWidget* root, int switchDurationMs = 400, bool followThemeMode = true);
    ~AppThemeScope() override;

    // The scope installed on `widget` itself, and the nearest one on it or an ancestor.
    static const AppThemeScope* attachedTo(const QWidget* widget);
    static const AppThemeScope* above(const QWidget* widget);
    // Counts every theme change of every scope; widgets that cache what they drew with a
    // theme compare it (with the theme's address) to know when to redraw.
    static quint64 generation();

    const AppTheme& theme() const { return _current; }
    QWidget* root() const { return _root; }
    bool isAnimating() const { return _animation.state() == QAbstractAnimation::Running; }

    // Switches to the light or the dark theme, animated unless `animate` is false.
    void setDark(bool dark, bool animate = true);
    // Installs a theme at once (the gallery renders fixed themes this way).
    void setTheme(const AppTheme& theme);

Q_SIGNALS:
    void themeChanged();

private:
    void step(double t);
    void applyToWidgets(bool withStyleSheet);

    QPointer<QWidget> _root;
    QVariantAnimation _animation;
    AppTheme _from;
    AppTheme _to;
    AppTheme _current;
};
