#pragma once

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class DentalContributionScopeNode;

// What makes a widget depend on the dental module contribution of one type in force where it
// sits: the contribution of the nearest scope node of that type above it, or the widget's
// fallback when there is none above. The watch follows the widget wherever it is placed (the
// widget or one of its parents given another parent, as the navigator does with the page it
// pushes) and the node it finds there (the node coming to carry another object), and runs
// `onChange` each time the contribution in force becomes another object. It is a child of the
// widget, one per contribution type, made and found by DentalContributionScope::watch. Placement
// is followed for widgets (a plain QObject hears of no new parent). UI thread.
class DentalContributionWatch : public QObject {
    Q_OBJECT
public:
    // The watch of `type` (a contribution type's static name) on `dependant`, made on first use.
    static DentalContributionWatch* on(QObject* dependant, const char* type);

    const char* type() const { return _type; }
    // The contribution in force: the node's, or the fallback with no node above.
    const std::shared_ptr<const void>& value() const { return _value; }
    // Finds the node above the dependant again, with `fallback` in force from now on when
    // there is none (onChange runs when that makes the value another object).
    void watchAgain(std::shared_ptr<const void> fallback);
    void setOnChange(std::function<void()> onChange) { _onChange = std::move(onChange); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    DentalContributionWatch(QObject* dependant, const char* type);
    // Finds the node above the dependant again and listens to the dependant's parents as they
    // are now.
    void follow();
    void take();

    QObject* _dependant;
    const char* _type;
    std::shared_ptr<const void> _fallback;
    std::shared_ptr<const void> _value;
    std::function<void()> _onChange;
    QPointer<DentalContributionScopeNode> _node;
    QMetaObject::Connection _nodeChanged;
    QList<QPointer<QObject>> _chain;
};
