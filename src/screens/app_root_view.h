#pragma once

#include <QPointer>
#include <QWidget>

// The application's root view, placed in the program's main window. It shows one root at a time:
// the boot splash, then exactly one of the clinical application, the start-up failure screen or
// the unsupported-platform screen. Each new root replaces the whole view below.
class AppRootView : public QWidget {
    Q_OBJECT
public:
    explicit AppRootView(QWidget* parent = nullptr);

    // Takes ownership of `root` and deletes the previous one.
    void setRoot(QWidget* root);
    QWidget* root() const { return _root; }

Q_SIGNALS:
    void rootChanged(QWidget* root);

private:
    QPointer<QWidget> _root;
};
