#include "theme/app_theme_scope.h"

#include "theme/app_fonts.h"
#include "theme/clinical_theme_mode.h"

#include <QWidget>

namespace {
quint64 g_generation = 0;

// The scopes in force, by their root. There are a handful at most (the main window, a boot or
// failure root, the gallery), and every themed widget looks its scope up on each paint and
// measure, so the lookup is a pointer comparison per ancestor rather than a named-property
// read (which searches the class's property table by name on every ancestor).
struct ScopeEntry {
    const QWidget* root;
    const AppThemeScope* scope;
};
QList<ScopeEntry>& scopesInForce()
{
    static QList<ScopeEntry> scopes;
    return scopes;
}
} // namespace

quint64 AppThemeScope::generation()
{
    return g_generation;
}

AppThemeScope::AppThemeScope(QWidget* root, int switchDurationMs, bool followThemeMode)
    : QObject(root), _root(root)
{
    AppFonts::ensureLoaded();
    const bool dark = followThemeMode && ClinicalThemeMode::current() == ClinicalThemeMode::Mode::dark;
    _current = dark ? AppTheme::darkTheme() : AppTheme::lightTheme();
    _from = _to = _current;
    // A second scope on the same root replaces the first, as the newest installation wins.
    QList<ScopeEntry>& scopes = scopesInForce();
    scopes.removeIf([root](const ScopeEntry& e) { return e.root == root; });
    scopes.append(ScopeEntry{root, this});
    _animation.setDuration(switchDurationMs);
    _animation.setStartValue(0.0);
    _animation.setEndValue(1.0);
    _animation.setEasingCurve(QEasingCurve::Linear);
    connect(&_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { step(v.toDouble()); });
    connect(&_animation, &QVariantAnimation::finished, this, [this] {
        _current = _to;
        applyToWidgets(true);
        Q_EMIT themeChanged();
    });
    if (followThemeMode) {
        connect(&ClinicalThemeMode::instance(), &ClinicalThemeMode::changed, this,
                [this](ClinicalThemeMode::Mode mode) { setDark(mode == ClinicalThemeMode::Mode::dark); });
    }
    applyToWidgets(true);
}

AppThemeScope::~AppThemeScope()
{
    scopesInForce().removeIf([this](const ScopeEntry& e) { return e.scope == this; });
}

const AppThemeScope* AppThemeScope::attachedTo(const QWidget* widget)
{
    for (const ScopeEntry& e : scopesInForce()) {
        if (e.root == widget)
            return e.scope;
    }
    return nullptr;
}

const AppThemeScope* AppThemeScope::above(const QWidget* widget)
{
    const QList<ScopeEntry>& scopes = scopesInForce();
    if (scopes.isEmpty())
        return nullptr;
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        for (const ScopeEntry& e : scopes) {
            if (e.root == w)
                return e.scope;
        }
    }
    return nullptr;
}

void AppThemeScope::setDark(bool dark, bool animate)
{
    const AppTheme& target = dark ? AppTheme::darkTheme() : AppTheme::lightTheme();
    if (target.colors == _to.colors && target.brightness == _to.brightness)
        return;
    _animation.stop();
    _from = _current;
    _to = target;
    if (!animate || _animation.duration() <= 0) {
        _current = _to;
        applyToWidgets(true);
        Q_EMIT themeChanged();
        return;
    }
    _animation.start();
}

void AppThemeScope::setTheme(const AppTheme& theme)
{
    _animation.stop();
    _from = _to = _current = theme;
    applyToWidgets(true);
    Q_EMIT themeChanged();
}

void AppThemeScope::step(double t)
{
    // The palette follows its own choreography; brightness flips half-way, as the
    // toolkit's theme interpolation does.
    const ClinicalColors colors = _from.colors.lerp(_to.colors, t);
    _current = AppTheme::themeFor(colors, t < 0.5 ? _from.brightness : _to.brightness, _to.compact);
    applyToWidgets(false);
    Q_EMIT themeChanged();
}

void AppThemeScope::applyToWidgets(bool withStyleSheet)
{
    ++g_generation;
    if (!_root)
        return;
    if (withStyleSheet)
        _root->setStyleSheet(_current.styleSheet());
    _root->setPalette(_current.palette());
    _root->update();
    for (QWidget* w : _root->findChildren<QWidget*>())
        w->update();
}
