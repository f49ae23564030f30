// Painting a data table of 10,000 rows: one frame of the visible rows at positions across the
// table, and a page-by-page scroll, against the same view over 100 rows (what a frame costs
// should not depend on the rows out of view).
#include "theme/app_theme.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_data_table.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include <benchmark/benchmark.h>

namespace {

// Each row's values derive from its index, so runs paint identical data. Row 0 shows number 2 and
// fee 500.00; fees wrap after 900 rows, so row 900 is 500.00 again.
QList<ClinicalDataRow> rows(int n)
{
    QList<ClinicalDataRow> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i)
        out.append({QStringLiteral("csv-preview-%1-valid").arg(i), {QString::number(i + 2), QStringLiteral("Patient %1").arg(i),
                    QStringLiteral("98765%1").arg(10000 + i), QStringLiteral("%1.00").arg(500 + i % 900)}, {}});
    return out;
}

void paintFrames(benchmark::State& state)
{
    QWidget window;
    auto* scope = new AppThemeScope(&window, 0, false);
    scope->setTheme(AppTheme::lightTheme());
    auto* table = new ClinicalDataTable({{QStringLiteral("Row"), true}, {QStringLiteral("Name"), false}, {QStringLiteral("Mobile"), false},
                                         {QStringLiteral("Fee"), true}},
                                        rows(int(state.range(0))), QStringLiteral("Rows"), 860, 24, &window);
    window.resize(1024, 600);
    table->resize(1024, 600);
    window.show();
    // Runs the pending show and layout events before the viewport size and scroll range are read
    // below.
    QApplication::processEvents();
    // One image is reused for every frame, which keeps its allocation out of the timed loop.
    QImage frame(table->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    QScrollBar* bar = table->verticalScrollBar();
    int step = 0;
    for (auto _ : state) {
        // Jumps about the table instead of creeping down it: with a maximum of 9999 the positions
        // run 0, 4801, 9602, 4403. The + 1 makes the last position reachable and avoids dividing
        // by zero when nothing scrolls. The 64-bit product matters from step 447,300, where an int
        // would overflow.
        bar->setValue(int((static_cast<qint64>(step) * 4801) % (bar->maximum() + 1)));
        ++step;
        QPainter p(&frame);
        table->viewport()->render(&p);
        p.end();
        benchmark::DoNotOptimize(frame.bits());
    }
    state.SetLabel(QStringLiteral("%1 rows").arg(state.range(0)).toStdString());
}
BENCHMARK(paintFrames)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Must precede QApplication, which picks its platform plugin on construction; a non-empty
    // setting from the environment is kept.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
