#pragma once

#include <QWidget>

class QGridLayout;
class QLayout;

// The body of a Settings card: its badge, its summary beside it, and a trailing control
// (a button, a row of actions) that stands to the right of the summary on a card at least
// `wideFrom` wide and below the summary on a narrower one. The card's own padding lies
// around this body, so the card's width is what counts.
class SettingsCardBody : public QWidget {
public:
    SettingsCardBody(QWidget* badge, QWidget* summary, QWidget* trailing, int wideFrom);
    SettingsCardBody(QWidget* badge, QLayout* summary, QWidget* trailing, int wideFrom);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    SettingsCardBody(QWidget* badge, QWidget* trailing, int wideFrom);
    void arrange(bool force);

    QGridLayout* _grid;
    QWidget* _trailing;
    int _wideFrom;
    bool _wide = true;
};
