// One patient directory card's own work, apart from the page around it: filling a card with a
// new patient's texts and laying it out at the list's width (what the directory does for each
// card in view when an answer comes), then painting it (what the paint pass does for it), in
// microseconds per card, median over rounds of seven cards, each with patients it has not shown.
//
//   build/bench/directory_card_bench [rounds]

#include "screens/directory/patient_directory_card.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/patient_avatar.h"
#include "theme/app_theme_scope.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const char* const kFirst[] = {"Ramesh", "Sunita", "Anil", "Priya", "Mohammed", "Lakshmi", "Arjun", "Kavya", "Suresh", "Fatima"};
const char* const kLast[] = {"Sharma", "Iyer", "Reddy", "Khan", "Patel", "Nair", "Gupta", "Das", "Menon", "Singh"};
const char* const kCities[] = {"Bengaluru", "Chennai", "Hyderabad", "Pune", "Mysuru", "Kochi", ""};

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
    QWidget window;
    auto* scope = new AppThemeScope(&window, 0, false);
    (void)scope;
    auto* column = new QVBoxLayout(&window);
    std::vector<PatientDirectoryCard*> cards;
    for (int i = 0; i < 7; ++i) {
        cards.push_back(new PatientDirectoryCard);
        column->addWidget(cards.back());
    }
    // A card with nothing on it, as wide and as high as the others: its surface alone.
    auto* bare = new ClinicalCard(nullptr);
    column->addWidget(bare);
    // A widget that paints nothing, as large: what repainting the place costs by itself.
    auto* empty = new QWidget;
    column->addWidget(empty);
    window.resize(1280, 1000);
    window.show();
    QApplication::processEvents();
    const int width = cards.front()->width();
    bare->setOnTap([] {});
    bare->setFixedHeight(cards.front()->heightForWidth(width));
    empty->setFixedHeight(cards.front()->heightForWidth(width));
    QApplication::processEvents();

    std::vector<double> fill, paint, surface, plain;
    int serial = 0;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer t;
        t.start();
        for (PatientDirectoryCard* card : cards) {
            ++serial;
            PatientDirectoryCard::Row row;
            row.number = QStringLiteral("P-%1").arg(100000 + serial);
            row.name = QString::fromLatin1(kFirst[serial % 10]) + u' ' + QString::fromLatin1(kLast[(serial / 10) % 10])
                       + u' ' + QString::number(serial);
            row.phone = QStringLiteral("98%1").arg(10000000 + serial * 7);
            row.gender = serial % 2 ? QStringLiteral("Male") : QStringLiteral("Female");
            row.city = QString::fromLatin1(kCities[serial % 7]);
            card->setRow(row);
            (void)card->heightForWidth(width);
        }
        fill.push_back(double(t.nsecsElapsed()) / 1e3 / double(cards.size()));
        QApplication::processEvents();  // the layout the new texts asked for
        t.restart();
        for (PatientDirectoryCard* card : cards)
            card->repaint();
        paint.push_back(double(t.nsecsElapsed()) / 1e3 / double(cards.size()));
        t.restart();
        bare->repaint();
        surface.push_back(double(t.nsecsElapsed()) / 1e3);
        t.restart();
        empty->repaint();
        plain.push_back(double(t.nsecsElapsed()) / 1e3);
    }
    std::printf("per card, microseconds (median of %d rounds of %zu cards, width %d): fill and lay out %.1f, paint %.1f "
                "(the card's surface alone %.1f, the place alone %.1f)\n",
                rounds, cards.size(), width, median(fill), median(paint), median(surface), median(plain));
    return 0;
}
