#pragma once

#include <QObject>
#include <memory>

// One scope of the user interface tree carrying one dental module contribution (or none) to
// the widgets below it. The application root keeps one node per contribution type as its own
// child, above its navigator; a widget finds the nearest node of a type by walking up its
// parents (DentalContributionScope). UI thread.
class DentalContributionScopeNode : public QObject {
    Q_OBJECT
public:
    // `type` names the contribution type (a static string; nodes of one type share it).
    DentalContributionScopeNode(const char* type, QObject* parent);

    const char* type() const { return _type; }
    const std::shared_ptr<const void>& contribution() const { return _contribution; }

    // Carries `contribution` from now on; dependants hear `changed` when updateShouldNotify says
    // so.
    void publish(std::shared_ptr<const void> contribution);
    // True when the previous contribution is another object than the one carried now.
    bool updateShouldNotify(const std::shared_ptr<const void>& previous) const { return previous != _contribution; }

    // The node of `type` nearest above `position` (position itself, then its parents, each with
    // its direct children), or none.
    static DentalContributionScopeNode* nearest(const QObject* position, const char* type);

Q_SIGNALS:
    void changed();

private:
    const char* _type;
    std::shared_ptr<const void> _contribution;
};
