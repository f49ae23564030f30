#include "screens/front_desk/queue_display_window.h"

#include "screens/front_desk/queue_display_screen.h"
#include "theme/app_theme_scope.h"

#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

namespace {
QPointer<QueueDisplayWindow>& openWindow()
{
    static QPointer<QueueDisplayWindow> window;
    return window;
}
}  // namespace

QueueDisplayWindow::QueueDisplayWindow(const OpdQueueScreensEnvironment& env) : QWidget(nullptr, Qt::Window)
{
    setObjectName(QStringLiteral("queue-display-window"));
    setWindowTitle(QStringLiteral("Waiting room"));
    setAttribute(Qt::WA_DeleteOnClose);
    // Not a window the program waits for: closing the main window still ends the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    new AppThemeScope(this, 400, true);
    _display = new QueueDisplayScreen(env);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_display);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &QWidget::close);
}

QueueDisplayWindow* QueueDisplayWindow::current() { return openWindow().data(); }

QueueDisplayWindow* QueueDisplayWindow::show(QWidget* context, const OpdQueueScreensEnvironment& env)
{
    if (QueueDisplayWindow* open = openWindow()) {
        open->raise();
        open->activateWindow();
        return open;
    }
    auto* window = new QueueDisplayWindow(env);
    openWindow() = window;
    QScreen* desk = context && context->window() ? context->window()->screen() : QGuiApplication::primaryScreen();
    QScreen* other = nullptr;
    for (QScreen* screen : QGuiApplication::screens())
        if (screen != desk) {
            other = screen;
            break;
        }
    if (other) {
        window->setGeometry(other->geometry());
        window->showFullScreen();
    } else {
        const QRect area = desk ? desk->availableGeometry() : QRect(0, 0, 1280, 720);
        window->resize(std::min(1024, area.width()), std::min(640, area.height()));
        window->move(area.center() - window->rect().center());
        window->QWidget::show();
    }
    return window;
}
