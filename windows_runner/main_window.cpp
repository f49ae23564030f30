#include "main_window.h"

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Halvyra"));
    resize(kLogicalWidth, kLogicalHeight);
}
