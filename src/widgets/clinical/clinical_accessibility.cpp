/*
 * Answers assistive technology from dynamic properties stored on the widgets themselves. Marking a
 * widget installs the accessibility factory if needed and records a role, a name and whether the
 * children are hidden. When Qt asks for an interface, the factory builds one for widgets that
 * carry a role, and that interface reads the other properties afresh on each query. Live regions
 * take a second path: a changed name sends events at once.
 */
#include "widgets/clinical/clinical_accessibility.h"

#include <QAccessibleWidget>
#include <QWidget>

#include <optional>

namespace {

const char* const kRole = "_halvyra_a11y_role";
const char* const kHideChildren = "_halvyra_a11y_hide_children";
const char* const kSelected = "_halvyra_a11y_selected";
const char* const kLive = "_halvyra_a11y_live";
const char* const kHidden = "_halvyra_a11y_hidden";
const char* const kEnabled = "_halvyra_a11y_enabled";

class MarkedAccessible : public QAccessibleWidget {
public:
    MarkedAccessible(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}

    int childCount() const override
    {
        // This test is repeated in child(), so that the count and the lookup agree.
        if (ClinicalAccessibility::hidesChildren(widget()))
            return 0;
        return QAccessibleWidget::childCount();
    }
    QAccessibleInterface* child(int index) const override
    {
        if (ClinicalAccessibility::hidesChildren(widget()))
            return nullptr;
        return QAccessibleWidget::child(index);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        const QVariant selected = widget()->property(kSelected);
        // A missing property means the widget is not selectable at all, which differs from
        // selectable but unselected.
        if (selected.isValid()) {
            s.selectable = true;
            s.selected = selected.toBool();
        }
        if (widget()->focusPolicy() == Qt::NoFocus)
            s.focusable = false;
        const QVariant enabled = widget()->property(kEnabled);
        // This comes last, so an explicit value overrides both the widget's own enabled state and
        // the focus policy above. A widget that is enabled in Qt but has false here is reported as
        // disabled and offers no press action.
        if (enabled.isValid()) {
            s.disabled = !enabled.toBool();
            s.focusable = enabled.toBool();
        }
        return s;
    }
    QStringList actionNames() const override
    {
        if (role() == QAccessible::Button && widget()->isEnabled() && !state().disabled)
            return {pressAction()};
        return {};
    }
    void doAction(const QString& name) override
    {
        if (name != pressAction() || !widget()->isEnabled() || state().disabled)
            return;
        // The method is found by name at run time, and the direct connection runs it before this
        // call returns.
        QMetaObject::invokeMethod(widget(), "activate", Qt::DirectConnection);
    }
};

QAccessibleInterface* factory(const QString&, QObject* object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto* w = static_cast<QWidget*>(object);
    const QVariant role = w->property(kRole);
    // Returning null declines the object, so Qt goes on to its other factories for unmarked
    // widgets.
    if (!role.isValid())
        return nullptr;
    return new MarkedAccessible(w, static_cast<QAccessible::Role>(role.toInt()));
}

} // namespace

void ClinicalAccessibility::install()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(factory);
}

void ClinicalAccessibility::mark(QWidget* widget, QAccessible::Role role, const QString& name, bool hideChildren)
{
    install();
    widget->setProperty(kRole, static_cast<int>(role));
    widget->setProperty(kHideChildren, hideChildren);
    // Marking again with the same name stays silent. A live region must be flagged before the new
    // name is set for that change to be announced.
    if (widget->accessibleName() != name) {
        widget->setAccessibleName(name);
        if (isLiveRegion(widget))
            announce(widget);
    }
}

void ClinicalAccessibility::setSelected(QWidget* widget, std::optional<bool> selected)
{
    // Setting an invalid QVariant removes the dynamic property, so nullopt takes the widget back
    // to not selectable.
    widget->setProperty(kSelected, selected ? QVariant(*selected) : QVariant());
}

void ClinicalAccessibility::setLiveRegion(QWidget* widget, bool live)
{
    widget->setProperty(kLive, live);
}

bool ClinicalAccessibility::isLiveRegion(const QWidget* widget)
{
    return widget->property(kLive).toBool();
}

void ClinicalAccessibility::announce(QWidget* widget)
{
    if (!QAccessible::isActive())
        return;
    QAccessibleEvent nameChanged(widget, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&nameChanged);
    QAccessibleEvent alert(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

bool ClinicalAccessibility::hidesChildren(const QWidget* widget)
{
    return widget->property(kHideChildren).toBool();
}

bool ClinicalAccessibility::isHidden(const QWidget* widget)
{
    return widget->property(kHidden).toBool();
}
