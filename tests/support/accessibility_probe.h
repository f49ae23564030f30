#pragma once

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

class QWidget;

// What staff expect of every screen, checked on a shown window the way a keyboard user and a
// screen reader meet it: Tab and Shift+Tab walk every Tab stop, each named, in reading order; a
// grab of the whole window shows which control has the focus; and the rendered pixels of text
// fields, drop-downs, outlined buttons, check boxes and chips stand 3:1 from their ground, and
// the text of destructive buttons 4.5:1 from the button. Each finding is one line naming the
// control; an empty list passes.
class AccessibilityProbe {
public:
    struct Stop {
        QWidget* widget = nullptr;
        QString name;
        QString className;
    };

    explicit AccessibilityProbe(QWidget* window);

    // The Tab stops from the window's first one, forwards (Tab) or backwards (Shift+Tab), until
    // the walk comes back to where it started (or stops moving).
    QList<Stop> walk(bool forward);
    // Every finding of the three checks.
    QStringList findings();

    static QString describe(const QWidget* widget);
    // The accessible name a screen reader announces for `widget`.
    static QString accessibleName(const QWidget* widget);

private:
    void settle() const;
    QImage grab() const;
    void checkTabOrder(QStringList& out);
    void checkContrast(const QImage& image, QStringList& out) const;

    QWidget* _window;
};
