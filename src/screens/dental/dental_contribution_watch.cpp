/*
 * Keeps the value of the nearest matching scope node, or a fallback, up to date for one dependant
 * object. Two triggers lead to take(): a parent change on the watched chain, through follow(), and
 * the node's own `changed` signal.
 */
#include "screens/dental/dental_contribution_watch.h"

#include "screens/dental/dental_contribution_scope_node.h"

#include <QEvent>
#include <cstring>

DentalContributionWatch* DentalContributionWatch::on(QObject* dependant, const char* type)
{
    for (QObject* child : dependant->children()) {
        auto* watch = qobject_cast<DentalContributionWatch*>(child);
        if (watch && std::strcmp(watch->type(), type) == 0)
            return watch;
    }
    return new DentalContributionWatch(dependant, type);
}

DentalContributionWatch::DentalContributionWatch(QObject* dependant, const char* type)
    : QObject(dependant), _dependant(dependant), _type(type)
{
    follow();
}

// The fallback is stored first because follow() ends in take(), which may read it.
void DentalContributionWatch::watchAgain(std::shared_ptr<const void> fallback)
{
    _fallback = std::move(fallback);
    follow();
}

bool DentalContributionWatch::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ParentChange && _chain.contains(watched))
        follow();
    // The event is only observed and goes on to its usual handling.
    return QObject::eventFilter(watched, event);
}

void DentalContributionWatch::follow()
{
    // Only the parents that changed are listened to anew: the object whose event is being
    // filtered keeps its filter list as it is.
    QList<QPointer<QObject>> chain;
    for (QObject* at = _dependant; at; at = at->parent())
        chain.append(at);
    for (const QPointer<QObject>& at : std::as_const(_chain))
        if (at && !chain.contains(at))
            at->removeEventFilter(this);
    for (const QPointer<QObject>& at : std::as_const(chain))
        if (!_chain.contains(at))
            at->installEventFilter(this);
    _chain = std::move(chain);
    DentalContributionScopeNode* node = DentalContributionScopeNode::nearest(_dependant, _type);
    // The old connection is dropped before the new one is made, so a scope left behind no longer
    // triggers take().
    if (node != _node) {
        disconnect(_nodeChanged);
        _node = node;
        if (node)
            _nodeChanged = connect(node, &DentalContributionScopeNode::changed, this, &DentalContributionWatch::take);
    }
    take();
}

// Compares object identity, not content, and stores the value before the callback so that value()
// already answers the new one there.
void DentalContributionWatch::take()
{
    std::shared_ptr<const void> next = _node ? _node->contribution() : _fallback;
    if (next == _value)
        return;
    _value = std::move(next);
    if (_onChange)
        _onChange();
}
