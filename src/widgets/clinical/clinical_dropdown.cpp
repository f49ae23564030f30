/*
 * Keeps the full choices beside QComboBox's own items, which hold only the labels. setChoices
 * fills both in the same order, so a combo index or menu row is also an index into `_choices`; the
 * closed field and the menu delegate rely on that. The closed field is measured and painted with
 * the same style and the same text width, its own width less 64, so the height asked for matches
 * the text drawn. Selections made through setChoices and setValue emit no combo signals.
 */
#include "widgets/clinical/clinical_dropdown.h"

#include "widgets/clinical/clinical_focus_ring.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_text_layout.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QWheelEvent>

#include <cmath>

namespace {

// A menu row: the icon at 19 and a gap of 8 when given, then the label, with the
// description under it in body small.
class ChoiceRowDelegate : public QStyledItemDelegate {
public:
    ChoiceRowDelegate(ClinicalDropdown* dropdown) : QStyledItemDelegate(dropdown), _dropdown(dropdown) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const AppTheme& theme = AppTheme::of(_dropdown);
        const ClinicalChoice& choice = _dropdown->choices().at(index.row());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (option.state & (QStyle::State_Selected | QStyle::State_MouseOver))
            painter->fillRect(option.rect, theme.colors.accentSoft);
        // Text starts 16 from the left edge, or 43 with an icon: 16, the icon's 19 and the gap of
        // 8.
        double x = option.rect.left() + 16;
        const double width = option.rect.width() - 32;
        if (choice.icon != ClinicalIcon::none) {
            ClinicalIcons::paint(painter, QRectF(x, option.rect.center().y() - 9.5, 19, 19), choice.icon, 19, theme.colors.inkMuted);
            x += 27;
        }
        const auto [label, description] = layouts(theme, choice, width - (x - option.rect.left() - 16));
        // Label and description are centred as one block: with heights 20 and 16 around a centre
        // of 30, the label starts at 12 and the description at 32.
        const double total = label->layout(width).height() + (description ? description->layout(width).height() : 0);
        double y = option.rect.center().y() - total / 2;
        label->draw(painter, QPointF(x, y));
        if (description)
            description->draw(painter, QPointF(x, y + label->layout(width).height()));
        painter->restore();
    }

    // An option without a width falls back to the dropdown's own. Height is the text plus 16, at
    // least 48: a label of 20 alone gives 48, and with a description of 16 it gives 52.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const AppTheme& theme = AppTheme::of(_dropdown);
        const ClinicalChoice& choice = _dropdown->choices().at(index.row());
        const double width = std::max(120, option.rect.width() > 0 ? option.rect.width() - 32 : _dropdown->width() - 32);
        const auto [label, description] = layouts(theme, choice, width);
        const double h = label->layout(width).height() + (description ? description->layout(width).height() : 0) + 16;
        return QSize(static_cast<int>(width) + 32, std::max(48, static_cast<int>(std::ceil(h))));
    }

private:
    static std::pair<std::unique_ptr<ClinicalTextLayout>, std::unique_ptr<ClinicalTextLayout>>
    layouts(const AppTheme& theme, const ClinicalChoice& choice, double)
    {
        const TextStyle ls = theme.menu.itemStyle;
        auto label = std::make_unique<ClinicalTextLayout>(ls, QList<TextSpan>{TextSpan{choice.label, ls}});
        std::unique_ptr<ClinicalTextLayout> description;
        // An empty description leaves the second pointer null, which callers must test before use.
        if (!choice.description.isEmpty()) {
            const TextStyle ds = theme.textTheme.bodySmall.withColor(theme.colors.inkMuted);
            description = std::make_unique<ClinicalTextLayout>(ds, QList<TextSpan>{TextSpan{choice.description, ds}});
        }
        return {std::move(label), std::move(description)};
    }

    ClinicalDropdown* _dropdown;
};

TextStyle closedStyle(const AppTheme& theme)
{
    return theme.textTheme.bodyLarge.withColor(theme.colors.ink);
}

} // namespace

ClinicalDropdown::ClinicalDropdown(QWidget* parent) : QComboBox(parent)
{
    setItemDelegate(new ChoiceRowDelegate(this));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // StrongFocus takes focus by Tab and click but not by wheel, so scrolling over the field does
    // not focus it.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
}

void ClinicalDropdown::setChoices(const QList<ClinicalChoice>& choices)
{
    // Read before `_choices` is replaced, because the current index still refers to the old list.
    // The selection is kept by value, so it survives reordering.
    const QVariant keep = currentIndex() >= 0 && currentIndex() < _choices.size() ? _choices[currentIndex()].value : QVariant();
    _choices = choices;
    blockSignals(true);
    clear();
    for (const ClinicalChoice& c : choices)
        addItem(c.label);
    blockSignals(false);
    // Adding to an empty combo box makes its first item current; this puts back the kept value, or
    // clears the selection if that value is gone or there was none.
    setValue(keep);
}

void ClinicalDropdown::setValue(const QVariant& value)
{
    int index = -1;
    if (value.isValid()) {
        for (qsizetype i = 0; i < _choices.size(); ++i) {
            // The first match wins when values repeat. An invalid value is never searched for and
            // gives index -1.
            if (_choices[i].value == value) {
                index = static_cast<int>(i);
                break;
            }
        }
    }
    blockSignals(true);
    setCurrentIndex(index);
    blockSignals(false);
    // The new label may wrap to a different number of lines, so the layout has to ask for the
    // height again.
    updateGeometry();
    update();
}

QString ClinicalDropdown::shownLabel() const
{
    const int i = currentIndex();
    return i >= 0 && i < _choices.size() ? _choices[i].label : QString();
}

int ClinicalDropdown::shownLineCount() const
{
    const TextStyle s = closedStyle(AppTheme::of(this));
    ClinicalTextLayout l(s, {TextSpan{shownLabel(), s}}, Qt::AlignLeft, 2, ClinicalTextLayout::Overflow::ellipsis);
    l.layout(std::max(1, width() - 16 - 16 - 24 - 8));
    return shownLabel().isEmpty() ? 0 : l.lineCount();
}

QSize ClinicalDropdown::sizeHint() const
{
    const TextStyle s = closedStyle(AppTheme::of(this));
    // A space stands in for an empty label, so an unselected field still has the height of one
    // line.
    ClinicalTextLayout l(s, {TextSpan{shownLabel().isEmpty() ? QStringLiteral(" ") : shownLabel(), s}}, Qt::AlignLeft, 2,
                         ClinicalTextLayout::Overflow::ellipsis);
    // Until the field has a width, 240 is assumed, which leaves 176 for the text. A text height of
    // 24 then gives 54, while 12 gives the minimum of 48.
    const int w = width() > 0 ? width() : 240;
    const double h = l.layout(std::max(1, w - 16 - 16 - 24 - 8)).height() + 30;
    return QSize(240, std::max(48, static_cast<int>(std::ceil(h))));
}

QSize ClinicalDropdown::minimumSizeHint() const
{
    return QSize(80, sizeHint().height());
}

void ClinicalDropdown::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = AppTheme::of(this);
    const InputDecorationTheme& in = theme.input;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(r, in.radius, in.radius);
    p.fillPath(shape, in.fill);
    // Disabled takes precedence over focus when the border is chosen.
    const BorderSide side = !isEnabled() ? in.disabledSide : (hasFocus() ? in.focusedSide : in.enabledSide);
    // The stroke is centred on its path, so moving it in by half its width keeps it inside the
    // widget: a 2 wide border is inset by 1 and its radius shrinks by 1.
    const double inset = side.width / 2;
    p.setPen(QPen(side.color, side.width));
    p.drawRoundedRect(r.adjusted(inset, inset, -inset, -inset), in.radius - inset, in.radius - inset);
    // Takes off both paddings of 16, the arrow's 24 and a gap of 8. At a width of 240 the text
    // spans 16 to 192 and the arrow 200 to 224.
    const double textWidth = r.width() - 16 - 16 - 24 - 8;
    const TextStyle s = closedStyle(theme);
    ClinicalTextLayout l(s, {TextSpan{shownLabel(), s}}, Qt::AlignLeft, 2, ClinicalTextLayout::Overflow::ellipsis);
    const QSizeF t = l.layout(std::max(1.0, textWidth));
    l.draw(&p, QPointF(16, r.center().y() - t.height() / 2));
    ClinicalIcons::paint(&p, QRectF(r.right() - 16 - 24, r.center().y() - 12, 24, 24), ClinicalIcon::expandMore, 24,
                         in.iconColor);
    // Painted last so that it lies over the fill and border.
    if (hasFocus())
        ClinicalFocusRing::paint(&p, shape, theme.colors);
}

void ClinicalDropdown::wheelEvent(QWheelEvent* event)
{
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (qobject_cast<QAbstractScrollArea*>(w)) {
            event->ignore();
            return;
        }
    }
    QComboBox::wheelEvent(event);
}
