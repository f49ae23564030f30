// The reference of bench/start_to_window.sh and of bench/startup_memory_bench: a minimal Qt
// program (one 1200 by 800 window with a label), started and timed exactly as the program is, in
// the same run.
//
// Run by hand: minimal_window_bench (stays open until closed)
//   minimal_window_bench --memory: prints "frame <rss pss hwm>" at the first frame and
//   "settled <rss pss hwm>" a second later (kB), then ends.

#include "bench_memory.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

class FirstFrame final : public QLabel {
public:
    using QLabel::QLabel;
    QEventLoop* loop = nullptr;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QLabel::paintEvent(event);
        if (loop)
            loop->quit();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const bool memory = argc > 1 && std::strcmp(argv[1], "--memory") == 0;
    QApplication application(argc, argv);
    QMainWindow window;
    window.resize(1200, 800);
    auto* label = new FirstFrame(QStringLiteral("Halvyra"));
    window.setCentralWidget(label);
    if (!memory) {
        window.show();
        return application.exec();
    }
    QEventLoop loop;
    label->loop = &loop;
    window.show();
    loop.exec();
    label->loop = nullptr;
    const QByteArray frame = bench_memory::memoryLine();
    QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    loop.exec();
    std::printf("frame %s\nsettled %s\n", frame.constData(), bench_memory::memoryLine().constData());
    return 0;
}
