#pragma once

#include <QMainWindow>

// The program's main window: 1280 by 720 logical pixels (Qt scales logical pixels
// by the screen's DPI), titled "Halvyra".
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kLogicalWidth = 1280;
    static constexpr int kLogicalHeight = 720;

    explicit MainWindow(QWidget* parent = nullptr);
};
