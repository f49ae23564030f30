#pragma once

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

class ClinicalCard;
class QGridLayout;

// "Messages", the entry to every patient-messaging workflow: eleven fixed tiles in a grid of
// three columns from 1,040 of width, two from 680, else one column; each tile opens its screen
// on top of the menu. It keeps no state; which screen a tile opens is the caller's builder
// (null: the target is not part of this build and the caller's placeholder shows).
class MessagingDashboardsScreen : public QWidget {
    Q_OBJECT
public:
    struct Tile {
        QString id;  // "hub", "recall", "booking_qr", "recall_rules", "review_referral", "birthdays",
                     // "reminders", "follow_ups", "service_recovery", "five_star", "reschedule"
        QString title;
        QString description;
        bool opensWhatsApp = false;
    };
    using BuildTarget = std::function<QWidget*(const Tile& tile)>;

    explicit MessagingDashboardsScreen(BuildTarget build, QWidget* parent = nullptr);

    static const QList<Tile>& tiles();
    static int columnsFor(int width);
    int columns() const { return _columns; }
    QList<ClinicalCard*> tileCards() const { return _cards; }
    void open(const Tile& tile);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    class Grid;
    BuildTarget _build;
    QList<ClinicalCard*> _cards;
    Grid* _grid = nullptr;
    int _columns = 0;
};
