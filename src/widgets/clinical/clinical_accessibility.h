#pragma once

#include <QAccessible>
#include <QString>

#include <optional>

class QWidget;

// Assistive-technology presentation of the design system's widgets. A widget marked here is
// one accessible node with the given role and name; when its inner semantics are hidden,
// its children are not exposed (the container speaks for them). Qt 6.4 has no live-region
// property, so `announce` sends the name-change and alert events that screen readers
// speak for a live region.
class ClinicalAccessibility {
public:
    static void install();
    static void mark(QWidget* widget, QAccessible::Role role, const QString& name, bool hideChildren = true);
    static void setSelected(QWidget* widget, std::optional<bool> selected);
    static void setLiveRegion(QWidget* widget, bool live);
    static bool isLiveRegion(const QWidget* widget);
    static void announce(QWidget* widget);
    static bool hidesChildren(const QWidget* widget);
    static bool isHidden(const QWidget* widget);
};
