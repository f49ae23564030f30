#include "theme/app_theme_scope.h"

#include "theme/app_fonts.h"
#include "theme/clinical_theme_mode.h"

#include <QWidget>

namespace {
const char* const kScopeProperty = "_halvyra_theme_scope";
quint64 g_generation = 0;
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
    root->setProperty(kScopeProperty, QVariant::fromValue(static_cast<QObject*>(this)));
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
    if (_root)
        _root->setProperty(kScopeProperty, QVariant());
}

const AppThemeScope* AppThemeScope::attachedTo(const QWidget* widget)
{
    const QVariant v = widget->property(kScopeProperty);
    if (!v.isValid())
        return nullptr;
    return qobject_cast<const AppThemeScope*>(v.value<QObject*>());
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
