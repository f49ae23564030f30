/*
 * Holds the single performance tier in force and repaints the widget trees under the installed
 * roots when it changes. Detection, a fixed choice and a demotion all end in setCurrent, which
 * does the repainting and the signalling. Widgets get the result through `of`, which walks up from
 * the widget itself through its parents until it meets an installed root.
 */
#include "theme/tier_scope.h"

#include "theme/clinical_tier_detector.h"

#include <QWidget>

TierScope& TierScope::instance()
{
    // Never deleted, so widgets destroyed late in shutdown still find a live receiver.
    static TierScope* scope = new TierScope();
    return *scope;
}

void TierScope::install(QWidget* root)
{
    if (!root)
        return;
    TierScope& s = instance();
    if (s._installed.contains(root))
        return;
    s._installed.append(root);
    s._roots.append(root);
    // A root that goes without being uninstalled leaves no address behind that a later widget
    // could be mistaken for.
    connect(root, &QObject::destroyed, &s, [root] { instance()._installed.removeAll(root); });
}

void TierScope::uninstall(QWidget* root)
{
    if (!root)
        return;
    TierScope& s = instance();
    s._installed.removeAll(root);
    s._roots.removeAll(root);
    disconnect(root, &QObject::destroyed, &s, nullptr);
}

void TierScope::initialize()
{
    TierScope& s = instance();
    s._detected = ClinicalTierDetector::detect();
    s._override = ClinicalTierDetector::readOverride();
    s.setCurrent(s._override ? *s._override : s._detected);
}

ClinicalTier TierScope::of(const QWidget* context)
{
    const TierScope& s = instance();
    if (s._installed.isEmpty())
        return ClinicalTier::gem;
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        if (s._installed.contains(w))
            return s._current;
    }
    return ClinicalTier::gem;
}

void TierScope::demote(ClinicalTier tier)
{
    TierScope& s = instance();
    // _detected is left alone too, so clearing the fixed tier later does not bring this demotion
    // back.
    if (s._override)
        return;
    s._detected = tier;
    s.setCurrent(tier);
}

void TierScope::override(std::optional<ClinicalTier> tier)
{
    ClinicalTierDetector::writeOverride(tier);
    TierScope& s = instance();
    s._override = tier;
    s.setCurrent(tier ? *tier : s._detected);
}

void TierScope::resetForTesting()
{
    TierScope& s = instance();
    s._detected = ClinicalTier::gem;
    s._override.reset();
    s.setCurrent(ClinicalTier::gem);
}

void TierScope::setCurrent(ClinicalTier tier)
{
    if (_current == tier)
        return;
    // Set before the repaints and the signal, so a slot that reads current() sees the new tier.
    _current = tier;
    for (const QPointer<QWidget>& root : _roots) {
        // A QPointer becomes null when its widget dies; such entries stay in the list and are
        // skipped.
        if (!root)
            continue;
        root->update();
        for (QWidget* w : root->findChildren<QWidget*>())
            w->update();
    }
    Q_EMIT currentChanged(tier);
}
