// The reference of bench/start_to_window.sh: a minimal Qt program (one 1200 by 800 window with a
// label), started and timed exactly as the program is, in the same run.
//
// Run by hand: minimal_window_bench (stays open until closed)

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QMainWindow window;
    window.resize(1200, 800);
    window.setCentralWidget(new QLabel(QStringLiteral("Halvyra")));
    window.show();
    return application.exec();
}
