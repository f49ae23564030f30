#pragma once

#include <QWidget>

// The application's root view, placed in the program's main window.
class AppRootView : public QWidget {
    Q_OBJECT
public:
    explicit AppRootView(QWidget* parent = nullptr);
};
