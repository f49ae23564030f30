#pragma once

#include <QPointer>
#include <QWidget>

class ClinicalNavigator;
class QShortcut;

// Makes the Escape key alone (no Control, Shift, Alt or Meta; repeats count) act as back for
// everything inside `child` while focus is there: the navigator is asked to pop its top
// route if the route allows; without a navigator nothing happens.
class ClinicalEscapeIsBack : public QWidget {
    Q_OBJECT
public:
    ClinicalEscapeIsBack(ClinicalNavigator* navigator, QWidget* child, QWidget* parent = nullptr);

    QShortcut* shortcut() const { return _shortcut; }
    void setNavigator(ClinicalNavigator* navigator) { _navigator = navigator; }

private:
    QPointer<ClinicalNavigator> _navigator;
    QShortcut* _shortcut;
};
