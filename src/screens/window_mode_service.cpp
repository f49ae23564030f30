/*
 * Switches a screen's top-level window between two forms, with _widgetMode making sure that only a
 * saved normal form is restored.
 */
#include "screens/window_mode_service.h"

#include <QWidget>

void WindowModeService::enterWidgetMode(QWidget* screen)
{
    QWidget* top = screen->window();
    if (_widgetMode || !top || top == screen)
        return;
    _widgetMode = true;
    _appGeometry = top->geometry();
    _appFlags = top->windowFlags();
    top->setWindowFlags(_appFlags | Qt::WindowStaysOnTopHint | Qt::Tool);
    top->setMinimumSize(320, 360);
    top->setGeometry(QRect(_appGeometry.topLeft(), QSize(360, 520)));
    // Changing the flags hides a window in Qt, so it has to be shown again, here and in
    // enterAppMode().
    top->show();
}

void WindowModeService::enterAppMode(QWidget* screen)
{
    QWidget* top = screen->window();
    if (!_widgetMode || !top || top == screen)
        return;
    _widgetMode = false;
    top->setWindowFlags(_appFlags);
    top->setMinimumSize(800, 600);
    top->setGeometry(_appGeometry);
    top->show();
}
