#pragma once

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>

class QVBoxLayout;

// A column of rows made as they come into view: the first rows are made at once, and the rest
// stand behind a blank stand-in as tall as they are expected to be, so the scroll view's extent
// is about right. Painted (it is on screen) or reached by the keyboard, the stand-in has the
// next rows made, until every row is made; rows once made stay. A long list (a record's hundreds
// of documents, a timeline's 500 rows) costs no more to open than the part of it that is shown.
//
// Tab and Shift+Tab go through the rows in order (rows made after the page sit at the end of the
// toolkit's focus chain): past the last made row Tab makes the next ones, and from the last row
// it goes on to what follows the column.
class ClinicalLazyColumn : public QWidget {
    Q_OBJECT
public:
    using Build = std::function<QWidget*(int index)>;

    // `count` rows, made by `build` in order, `spacing` apart; `estimatedRowHeight` stands for
    // a row not yet made until made rows give their own average.
    ClinicalLazyColumn(int count, Build build, int spacing, int estimatedRowHeight, QWidget* parent = nullptr);

    static constexpr int kFirstRows = 24;
    static constexpr int kBatchRows = 24;

    int count() const { return _count; }
    int builtCount() const { return _built; }
    // Makes every row not yet made.
    void buildAll();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void buildUpTo(int end);
    void placeStandIn();
    void scheduleMore();
    // The made rows' Tab stops, row by row.
    QList<QWidget*> rowStops() const;
    int rowOf(const QWidget* widget) const;
    // Focus to the first stop of row `from` or after, making rows as needed; false when none.
    bool focusFirstStopFrom(int from);
    bool leave(bool next);

    int _count = 0;
    int _built = 0;
    Build _build;
    int _spacing = 0;
    int _estimate = 0;
    int _builtHeight = 0;
    bool _morePending = false;
    QVBoxLayout* _column = nullptr;
    QPointer<QWidget> _standIn;
    // Made with the first rows, after them in the focus chain: where Tab leaves the column.
    QWidget* _end = nullptr;
    QHash<const QWidget*, int> _rowIndex;
};
