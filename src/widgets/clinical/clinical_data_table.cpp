/*
 * Shows rows of text and action buttons in a themed grid: the model turns the row list into cells,
 * the delegate paints them, and the view sizes the columns and handles input. New rows enter
 * through the view's `setRows`, reset the model, and the reset signal makes the view measure its
 * columns again. Action pills are not widgets: one geometry helper gives their rectangles both to
 * the painter and to the mouse hit test, so what is drawn and what is clickable stay the same.
 * Callbacks live in the row data and are called straight from the key and mouse handlers.
 */
#include "widgets/clinical/clinical_data_table.h"

#include "theme/app_theme.h"
#include "theme/app_typography.h"
#include "widgets/clinical/clinical_focus_ring.h"

#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cmath>

namespace {
// Used for the rows, the header and the scroll bar estimate in `fitColumns`, which relies on rows
// and header having this exact height.
constexpr int kRowHeight = 48;
constexpr int kSampleRows = 200; // column widths are measured on the first rows only
// The gap and padding are read by both `fitColumns` and `actionRects`; if the two used different
// figures, pills could outgrow the column measured for them.
constexpr double kActionGap = 4;
constexpr double kActionPadding = 10;

// Shared by the delegate and `fitColumns`, so text is measured in the same font it is painted in.
TextStyle cellStyle(const AppTheme& theme, bool numeric)
{
    return numeric ? AppTypography::tabular(theme.textTheme.bodySmall) : theme.textTheme.bodyMedium;
}
} // namespace

// Goes through `setRows` rather than storing the list directly, so that `_hasActions` is worked
// out for the first rows too.
ClinicalDataTableModel::ClinicalDataTableModel(QList<ClinicalDataColumn> columns, QList<ClinicalDataRow> rows, QObject* parent)
    : QAbstractTableModel(parent), _columns(std::move(columns))
{
    setRows(std::move(rows));
}

void ClinicalDataTableModel::setRows(QList<ClinicalDataRow> rows)
{
    beginResetModel();
    _rows = std::move(rows);
    // Must be settled inside the reset: it decides whether `columnCount` includes the actions
    // column, and views ask for the count again once the reset ends. One row with an action is
    // enough to add the column for the whole table.
    _hasActions = std::any_of(_rows.cbegin(), _rows.cend(), [](const ClinicalDataRow& r) { return !r.actions.isEmpty(); });
    endResetModel();
}

// The actions column counts as numeric so that its heading is right-aligned, matching the pills,
// which are laid out from the right edge.
bool ClinicalDataTableModel::isNumericColumn(int column) const
{
    return isActionsColumn(column) || (column >= 0 && column < _columns.size() && _columns[column].numeric);
}

int ClinicalDataTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(_rows.size()); }

// With three data columns this gives 3, or 4 when some row has actions; the actions column is then
// index 3, equal to `_columns.size()`, which is what `isActionsColumn` tests.
int ClinicalDataTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(_columns.size()) + (_hasActions ? 1 : 0);
}

QVariant ClinicalDataTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= _rows.size())
        return {};
    const ClinicalDataRow& row = _rows[index.row()];
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: {
        if (isActionsColumn(column)) {
            QStringList labels;
            for (const ClinicalDataAction& a : row.actions)
                labels << a.label;
            // The actions cell has no display text because the delegate paints its pills from the
            // row itself; assistive technology gets the labels instead, for example "Edit,
            // Remove".
            return role == Qt::DisplayRole ? QVariant() : QVariant(labels.join(QStringLiteral(", ")));
        }
        // A row may carry fewer cells than there are columns; the missing ones read as empty text.
        return column < row.cells.size() ? row.cells[column] : QString();
    }
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment(Qt::AlignVCenter | (isNumericColumn(column) ? Qt::AlignRight : Qt::AlignLeft)));
    case KeyRole: return row.key;
    case NumericRole: return isNumericColumn(column);
    case ActionsRole: return isActionsColumn(column) ? int(row.actions.size()) : 0;
    default: return {};
    }
}

QVariant ClinicalDataTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return isActionsColumn(section) ? QStringLiteral("Actions") : (section < _columns.size() ? _columns[section].label : QString());
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignVCenter | (isNumericColumn(section) ? Qt::AlignRight : Qt::AlignLeft)));
    return {};
}

Qt::ItemFlags ClinicalDataTableModel::flags(const QModelIndex& index) const
{
    // Enabled without selectable: a cell can become the current one for the keyboard but cannot be
    // selected.
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

// Paints one cell in the theme: text in the column's style, the actions as quiet pills, a
// hairline under the row and the focus ring on the current cell while the table has focus.
class ClinicalDataTableDelegate : public QStyledItemDelegate {
public:
    explicit ClinicalDataTableDelegate(ClinicalDataTable* table) : QStyledItemDelegate(table), _table(table) {}

    // The save and restore around the whole body keep the font, pen and antialiasing set for one
    // cell from leaking into the next, since the view paints its cells with a shared painter.
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const AppTheme& theme = AppTheme::of(_table);
        const ClinicalColors& c = theme.colors;
        const QRect r = option.rect;
        p->save();
        p->fillRect(r, index.row() % 2 ? c.surfaceSubtle : c.surface);
        // The hairline takes the bottom pixel row of the cell itself, so it adds nothing to the
        // row height.
        p->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), c.hairline);
        const double half = _table->_columnSpacing / 2;
        const ClinicalDataTableModel* model = _table->tableModel();
        if (model->isActionsColumn(index.column())) {
            const TextStyle style = theme.textTheme.labelLarge;
            p->setFont(style.font());
            const ClinicalDataRow& row = model->rowAt(index.row());
            // The rectangles come back in the order of `row.actions`, so index `i` serves both
            // lists.
            const QList<QRectF> rects = _table->actionRects(index, r);
            for (qsizetype i = 0; i < rects.size(); ++i) {
                QPainterPath pill;
                pill.addRoundedRect(rects[i], 12, 12);
                p->setRenderHint(QPainter::Antialiasing);
                p->fillPath(pill, c.accentSoft);
                p->setPen(c.accentInk);
                p->drawText(rects[i], Qt::AlignCenter, row.actions[i].label);
            }
        } else {
            const bool numeric = model->isNumericColumn(index.column());
            const TextStyle style = cellStyle(theme, numeric);
            p->setFont(style.font());
            p->setPen(style.color.value_or(c.ink));
            const QRectF textRect = QRectF(r).adjusted(half, 0, -half, 0);
            const QString text = index.data().toString();
            // Widths are measured on a sample of rows, so a later row can hold longer text than
            // its column fits; it is shortened with an ellipsis at the right.
            const QString shown = QFontMetricsF(p->font()).elidedText(text, Qt::ElideRight, textRect.width());
            p->drawText(textRect, int(Qt::AlignVCenter | (numeric ? Qt::AlignRight : Qt::AlignLeft)) | Qt::TextSingleLine, shown);
        }
        // Drawn last, over the cell's content, and inset by one pixel on each side so that the
        // ring's shape lies within the cell.
        if (_table->hasFocus() && _table->currentIndex() == index) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(r).adjusted(1, 1, -1, -1), 6, 6);
            p->setRenderHint(QPainter::Antialiasing);
            ClinicalFocusRing::paint(p, shape, c);
        }
        p->restore();
    }

private:
    ClinicalDataTable* _table;
};

// The model is created as a child of the table, which therefore owns it, and so is the delegate.
ClinicalDataTable::ClinicalDataTable(QList<ClinicalDataColumn> columns, QList<ClinicalDataRow> rows, const QString& semanticLabel,
                                     double minTableWidth, double columnSpacing, QWidget* parent)
    : QTableView(parent), _model(new ClinicalDataTableModel(std::move(columns), std::move(rows), this)),
      _minTableWidth(minTableWidth), _columnSpacing(columnSpacing)
{
    setModel(_model);
    setItemDelegate(new ClinicalDataTableDelegate(this));
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(false);
    setWordWrap(false);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setTabKeyNavigation(false); // Tab leaves the table; the arrows move inside it
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setFixedHeight(kRowHeight);
    setAccessibleName(semanticLabel);
    // Connected after `setModel`, so the view and its headers, connected earlier, have already
    // taken in the new column count when `fitColumns` sets widths.
    connect(_model, &QAbstractItemModel::modelReset, this, [this] { fitColumns(); });
    applyTheme();
    // The model was filled before the signal was connected, so the first fit has to be called by
    // hand.
    fitColumns();
}

void ClinicalDataTable::setRows(QList<ClinicalDataRow> rows) { _model->setRows(std::move(rows)); }

// Runs at construction and again from `changeEvent`. Setting the palette here raises another
// palette change and so a second pass, which ends there because Qt sends no event for a palette
// equal to the current one.
void ClinicalDataTable::applyTheme()
{
    const AppTheme& theme = AppTheme::of(this);
    const ClinicalColors& c = theme.colors;
    horizontalHeader()->setFont(theme.textTheme.labelLarge.font());
    // The header's side padding is half the column spacing, 12 for the default 24, the same inset
    // the delegate gives cell text, so headings line up with their columns.
    horizontalHeader()->setStyleSheet(QStringLiteral("QHeaderView::section { background: %1; color: %2; border: none;"
                                                     " border-bottom: 1px solid %3; padding: 0px %4px; }")
                                          .arg(c.surfaceSubtle.name(), c.inkMuted.name(), c.hairline.name())
                                          .arg(int(_columnSpacing / 2)));
    QPalette pal = palette();
    pal.setColor(QPalette::Base, c.surface);
    pal.setColor(QPalette::Window, c.surface);
    pal.setColor(QPalette::Text, c.ink);
    setPalette(pal);
    viewport()->update();
}

// Measures a natural width per column from its heading and the sampled rows, then widens the
// columns to fill the room available. Natural widths of 100, 150 and 200 make 450; with 860
// available, 410 is left over, so each column gets 136 and the last one 2 more: 236, 286 and 338,
// exactly 860. When the natural total is already larger, the widths stay as measured and the table
// scrolls sideways.
void ClinicalDataTable::fitColumns()
{
    const AppTheme& theme = AppTheme::of(this);
    const QFontMetricsF header(theme.textTheme.labelLarge.font());
    const int columns = _model->columnCount();
    _naturalWidths.clear();
    const int sample = std::min(_model->rowCount(), kSampleRows);
    for (int col = 0; col < columns; ++col) {
        double w = header.horizontalAdvance(_model->headerData(col, Qt::Horizontal).toString());
        if (_model->isActionsColumn(col)) {
            const QFontMetricsF m(theme.textTheme.labelLarge.font());
            for (int row = 0; row < sample; ++row) {
                double a = 0;
                // Each pill is counted with a gap after it, one gap more than is drawn. Labels 40
                // and 60 wide give 64 + 84 = 148, while the pills and the gap between them cover
                // 144.
                for (const ClinicalDataAction& action : _model->rowAt(row).actions)
                    a += m.horizontalAdvance(action.label) + 2 * kActionPadding + kActionGap;
                w = std::max(w, a);
            }
        } else {
            const QFontMetricsF m(cellStyle(theme, _model->isNumericColumn(col)).font());
            for (int row = 0; row < sample; ++row)
                w = std::max(w, m.horizontalAdvance(_model->index(row, col).data().toString()));
        }
        // Rounded up so that a fraction of a pixel does not cause text to be elided; the spacing
        // added is the half inset on either side.
        _naturalWidths.append(int(std::ceil(w + _columnSpacing)));
    }
    // The viewport's width once the vertical scroll bar is there (the table's own size may not
    // change when it appears, so it is worked out here).
    int viewportWidth = width() - 2 * frameWidth();
    // Ten rows need 10 × 48 + 48 = 528 pixels, so a table with less inner height than that gives
    // up the scroll bar's width here.
    if (_model->rowCount() * kRowHeight + horizontalHeader()->height() > height() - 2 * frameWidth())
        viewportWidth -= style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    const int available = std::max(int(std::ceil(_minTableWidth)), viewportWidth);
    int natural = 0;
    for (int w : _naturalWidths)
        natural += w;
    // Spread the room left over evenly, so the table fills its width and never drops below the minimum.
    const int extra = columns > 0 && natural < available ? (available - natural) / columns : 0;
    // The last column takes what the even shares leave over.
    const int remainder = columns > 0 && natural < available ? (available - natural) - extra * columns : 0;
    for (int col = 0; col < columns; ++col)
        setColumnWidth(col, _naturalWidths[col] + extra + (col == columns - 1 ? remainder : 0));
}

int ClinicalDataTable::tableWidth() const { return horizontalHeader()->length(); }

bool ClinicalDataTable::scrollsSideways() const { return horizontalScrollBar()->maximum() > 0; }

// Asks for at most eight rows, the rest being reached by scrolling: eight or more give 48 + 384 +
// 2 = 434 high.
QSize ClinicalDataTable::sizeHint() const
{
    const int rows = std::min(_model->rowCount(), 8);
    return QSize(int(_minTableWidth), horizontalHeader()->height() + rows * kRowHeight + 2);
}

void ClinicalDataTable::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    fitColumns();
}

void ClinicalDataTable::changeEvent(QEvent* event)
{
    QTableView::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange)
        applyTheme();
}

// Lays the pills out from the right edge inwards, 32 high and centred on the cell. If the first
// right edge is 487 and the labels are 60 and 40 wide, the last pill spans 427 to 487 and the one
// before it 343 to 423. For any other column the list is empty.
QList<QRectF> ClinicalDataTable::actionRects(const QModelIndex& index, const QRect& cell) const
{
    QList<QRectF> out;
    if (!_model->isActionsColumn(index.column()))
        return out;
    const QFontMetricsF m(AppTheme::of(this).textTheme.labelLarge.font());
    const ClinicalDataRow& row = _model->rowAt(index.row());
    double right = cell.right() - _columnSpacing / 2;
    QList<QRectF> reversed;
    for (qsizetype i = row.actions.size() - 1; i >= 0; --i) {
        const double w = m.horizontalAdvance(row.actions[i].label) + 2 * kActionPadding;
        // Prepending undoes the right-to-left walk, so the result is in the order of the row's
        // actions, as the delegate and `actionAt` expect.
        reversed.prepend(QRectF(right - w, cell.center().y() - 16, w, 32));
        right -= w + kActionGap;
    }
    return reversed;
}

// `pos` has to be in viewport coordinates, as `visualRect` is. A point in a gap or beside the
// pills gives -1.
int ClinicalDataTable::actionAt(const QModelIndex& index, const QPoint& pos) const
{
    const QList<QRectF> rects = actionRects(index, visualRect(index));
    for (qsizetype i = 0; i < rects.size(); ++i)
        if (rects[i].contains(pos))
            return int(i);
    return -1;
}

void ClinicalDataTable::keyPressEvent(QKeyEvent* event)
{
    const QModelIndex current = currentIndex();
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) && current.isValid() &&
        _model->isActionsColumn(current.column())) {
        const ClinicalDataRow& row = _model->rowAt(current.row());
        if (!row.actions.isEmpty() && row.actions.first().onPressed)
            row.actions.first().onPressed();
        // Accepted even when the row has no action or its callback is empty, so the key goes no
        // further.
        event->accept();
        return;
    }
    // Without a current cell the first key press starts at the top left. Down and Right stop
    // there, since passing them on would skip straight to the next cell; other keys go on to the
    // base class from that cell.
    if (!current.isValid() && _model->rowCount() > 0 && _model->columnCount() > 0) {
        setCurrentIndex(_model->index(0, 0));
        if (event->key() == Qt::Key_Down || event->key() == Qt::Key_Right) {
            event->accept();
            return;
        }
    }
    QTableView::keyPressEvent(event);
}

void ClinicalDataTable::mouseReleaseEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    QTableView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !index.isValid())
        return;
    const int action = actionAt(index, event->position().toPoint());
    // Text cells end up here with -1, because `actionRects` is empty outside the actions column. A
    // pill without a callback is still painted, but a click on it does nothing.
    if (action >= 0) {
        const ClinicalDataAction& a = _model->rowAt(index.row()).actions[action];
        if (a.onPressed)
            a.onPressed();
    }
}
