#pragma once

#include <QRect>
#include <Qt>

class QWidget;

// The two forms of the program's window: the normal application window, and the small
// always-on-top tool window without a taskbar entry (where the window manager allows) that the
// floating reminder window turns it into. The normal form's flags and geometry are kept while
// the window is small and given back when it leaves that form.
class WindowModeService {
public:
    // Turns the window of `screen` into the small form (360×520 at the same top-left corner,
    // at least 320×360); nothing when it is already small or `screen` is its own window.
    void enterWidgetMode(QWidget* screen);
    // Gives the window of `screen` back its normal flags, geometry and 800×600 minimum;
    // nothing unless it is in the small form.
    void enterAppMode(QWidget* screen);

private:
    bool _widgetMode = false;
    QRect _appGeometry;
    Qt::WindowFlags _appFlags;
};
