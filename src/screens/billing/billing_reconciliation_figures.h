#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QHBoxLayout;
class QScrollArea;

// The day's reconciliation figures (label over amount): four equal columns from 560 of the
// card's width, else a row of figures 120 wide that scrolls sideways (by keyboard too: the
// row is a named Tab stop whose arrow keys scroll it).
class BillingReconciliationFigures : public QWidget {
    Q_OBJECT
public:
    struct Figure {
        QString label;
        QString key;     // names the amount's label "billing-figure-<key>"
        QString amount;  // already formatted
        bool emphasis = false;
    };

    explicit BillingReconciliationFigures(const QList<Figure>& figures, QWidget* parent = nullptr);

    static constexpr int cardBreakpoint = 560;
    static constexpr int narrowFigureWidth = 120;
    bool isColumns() const { return _columns; }
    QScrollArea* scrollArea() const { return _scroll; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange(bool columns, bool force);
    void fitHeight();

    QList<QWidget*> _cells;
    QScrollArea* _scroll;
    QWidget* _row;
    QHBoxLayout* _rowLayout;
    bool _columns = true;
};
