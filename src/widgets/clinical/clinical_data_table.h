#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QTableView>

#include <functional>

// One column of a data table: its heading and whether it holds numbers.
struct ClinicalDataColumn {
    QString label;
    bool numeric = false;
};

// One control of a row's actions.
struct ClinicalDataAction {
    QString label;
    std::function<void()> onPressed;
};

// One row: a key that identifies it across rebuilds, one cell text per column in column
// order, and its actions (empty when it has none).
struct ClinicalDataRow {
    QString key;
    QStringList cells;
    QList<ClinicalDataAction> actions;
};

// The rows behind a data table; when any row has actions, a last "Actions" column.
class ClinicalDataTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role { KeyRole = Qt::UserRole + 1, NumericRole, ActionsRole };

    ClinicalDataTableModel(QList<ClinicalDataColumn> columns, QList<ClinicalDataRow> rows, QObject* parent = nullptr);

    void setRows(QList<ClinicalDataRow> rows);
    bool hasActions() const { return _hasActions; }
    bool isActionsColumn(int column) const { return _hasActions && column == _columns.size(); }
    bool isNumericColumn(int column) const;
    const ClinicalDataRow& rowAt(int row) const { return _rows[row]; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    QList<ClinicalDataColumn> _columns;
    QList<ClinicalDataRow> _rows;
    bool _hasActions = false;
};

// Rows of records in labelled columns: numbers right-aligned in tabular figures, the table at
// least `minTableWidth` wide and scrolled sideways when the view is narrower. Rows are painted
// only when they come into view, so long tables scroll smoothly. Rows cannot be selected; the
// arrow keys, Home, End and the page keys move the current cell, and Enter or Space in the
// actions column runs the row's first action. Assistive technology reads the table under
// `semanticLabel` and each cell by its text.
class ClinicalDataTable : public QTableView {
    Q_OBJECT
public:
    ClinicalDataTable(QList<ClinicalDataColumn> columns, QList<ClinicalDataRow> rows, const QString& semanticLabel,
                      double minTableWidth = 860, double columnSpacing = 24, QWidget* parent = nullptr);

    ClinicalDataTableModel* tableModel() const { return _model; }
    void setRows(QList<ClinicalDataRow> rows);
    // The total width of the columns.
    int tableWidth() const;
    bool scrollsSideways() const;

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void applyTheme();
    void fitColumns();
    // The action under `pos` in the actions cell of `index`, or -1.
    int actionAt(const QModelIndex& index, const QPoint& pos) const;
    friend class ClinicalDataTableDelegate;
    QList<QRectF> actionRects(const QModelIndex& index, const QRect& cell) const;

    ClinicalDataTableModel* _model;
    double _minTableWidth;
    double _columnSpacing;
    QList<int> _naturalWidths;
};
