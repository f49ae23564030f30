/*
 * Stores a type-erased contribution under a type name and finds such nodes by walking up the
 * object tree.
 */
#include "screens/dental/dental_contribution_scope_node.h"

#include <cstring>

DentalContributionScopeNode::DentalContributionScopeNode(const char* type, QObject* parent) : QObject(parent), _type(type)
{
    setObjectName(QLatin1String(type));
}

void DentalContributionScopeNode::publish(std::shared_ptr<const void> contribution)
{
    // The new value is in place before `changed` is emitted, so a slot that reads contribution()
    // gets it.
    std::shared_ptr<const void> previous = std::exchange(_contribution, std::move(contribution));
    if (updateShouldNotify(previous))
        Q_EMIT changed();
}

DentalContributionScopeNode* DentalContributionScopeNode::nearest(const QObject* position, const char* type)
{
    for (const QObject* at = position; at; at = at->parent()) {
        for (QObject* child : at->children()) {
            // Names are compared by content, so equal strings at different addresses match.
            auto* node = qobject_cast<DentalContributionScopeNode*>(child);
            if (node && std::strcmp(node->type(), type) == 0)
                return node;
        }
    }
    return nullptr;
}
