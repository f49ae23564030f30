/*
 * Turns an import plan into a card of painted count tiles, a status chip and a line that adds up
 * the rows. The constructor reads the plan once, turns its counts into text and keeps no reference
 * to it, so a changed plan needs a new widget. Each tile draws itself in paintEvent from the
 * current theme, while the grid is handed tilesPerLine to choose its columns.
 */
#include "screens/csv_import/csv_issue_summary.h"

#include "widgets/clinical/clinical_tile_grid.h"

#include "screens/shell_widgets.h"
#include "theme/app_theme.h"
#include "theme/app_typography.h"
#include "widgets/clinical/clinical_adaptive_row.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_card_tone.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_status_tone.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_text_layout.h"

#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace {

constexpr int kGap = 8;
// The figure and label are painted at offsets counted from the tile's top, so weigh a change here
// against those in paintEvent.
constexpr int kTileHeight = 104;

struct Tint {
    QColor ground;
    QColor ink;
    ClinicalIcon icon;
    QColor border;
};

// Tones without a case of their own fall to the default, which draws them in the plain surface
// colours with the info icon.
Tint tintOf(const ClinicalColors& c, ClinicalStatusTone tone)
{
    switch (tone) {
    case ClinicalStatusTone::success:
        return {c.successGround, c.successInk, ClinicalIcon::checkCircleOutline, c.successBorder};
    case ClinicalStatusTone::warning:
        return {c.warningGround, c.warningInk, ClinicalIcon::warningAmber, c.warningBorder};
    case ClinicalStatusTone::danger:
        return {c.dangerGround, c.dangerInk, ClinicalIcon::errorOutline, c.dangerBorder};
    case ClinicalStatusTone::info:
        return {c.infoGround, c.infoInk, ClinicalIcon::infoOutline, c.infoBorder};
    default:
        return {c.surfaceSubtle, c.ink, ClinicalIcon::infoOutline, c.hairline};
    }
}

// One count tile: tinted in its tone, the tone's icon, the count in large bold tabular figures
// and the label in small muted text of at most two lines.
class Metric : public QWidget {
public:
    Metric(const QString& label, std::int64_t count, ClinicalStatusTone tone)
        : _label(label), _count(QString::number(count)), _tone(tone)
    {
        // The text is painted, not held in child labels, so assistive technology gets it from this
        // name, such as "New patients: 12".
        setAccessibleName(label + QStringLiteral(": ") + _count);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = AppTheme::of(this);
        const Tint t = tintOf(theme.colors, _tone);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // A 1 px pen is centred on its path, so the half pixel inset keeps the whole stroke inside
        // the widget; without it the outer half would be clipped.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        p.fillPath(shape, t.ground);
        p.setPen(QPen(t.border, 1));
        p.drawPath(shape);  // a tile keeps its edge on a card of its own tone
        ClinicalIcons::paint(&p, QRectF(12, 12, 20, 20), t.icon, 20, t.ink);
        const TextStyle countStyle =
            AppTypography::tabular(theme.textTheme.headlineSmall.withWeight(800).withColor(t.ink));
        ClinicalTextLayout count(countStyle, {TextSpan{_count, countStyle}}, Qt::AlignLeft, 1,
                                 ClinicalTextLayout::Overflow::ellipsis, false);
        // The width leaves 12 px free on both sides, so a 200 px tile gives the text 176 px. The
        // measured height then places the label: a figure 32 px high puts it at 36 + 32 + 2 = 70.
        const QSizeF cs = count.layout(width() - 24);
        count.draw(&p, QPointF(12, 36));
        const TextStyle labelStyle = theme.textTheme.bodySmall.withColor(t.ink);
        ClinicalTextLayout label(labelStyle, {TextSpan{_label, labelStyle}}, Qt::AlignLeft, 2,
                                 ClinicalTextLayout::Overflow::ellipsis, true);
        label.layout(width() - 24);
        label.draw(&p, QPointF(12, 36 + cs.height() + 2));
    }

private:
    QString _label;
    QString _count;
    ClinicalStatusTone _tone;
};

}  // namespace

// Updated patients are left out of the sum, as repaired rows are. With 3 new, 1 matched, 1 merged,
// 0 ambiguous and 2 rejected the line opens with "7 rows in the file: 3 new patients, 1 matched
// patient".
QString CsvIssueSummary::accountingText(const CsvImportPlan& plan)
{
    // Every row of the file has exactly one of these outcomes; repaired rows are among the new
    // and matched ones.
    const std::int64_t rows =
        plan.newPatients + plan.matchedPatients + plan.mergedDuplicateRows + plan.ambiguousRows + plan.rejectedRows;
    // Groups digits the Indian way whatever the system locale, so 1234567 reads 12,34,567. Only
    // exactly 1 takes the singular; 0 takes the plural. The cast picks one toString overload where
    // std::int64_t is a different type from qlonglong.
    const auto count = [](std::int64_t n, const char* one, const char* many) {
        return QLocale(QLocale::English, QLocale::India).toString(qlonglong(n)) + u' '
               + QLatin1String(n == 1 ? one : many);
    };
    return count(rows, "row in the file: ", "rows in the file: ") + count(plan.newPatients, "new patient", "new patients")
           + QStringLiteral(", ") + count(plan.matchedPatients, "matched patient", "matched patients") + QStringLiteral(", ")
           + count(plan.mergedDuplicateRows, "duplicate merged into an earlier row", "duplicates merged into earlier rows")
           + QStringLiteral(", ") + count(plan.ambiguousRows, "ambiguous", "ambiguous") + QStringLiteral(", ")
           + count(plan.rejectedRows, "rejected.", "rejected.");
}

int CsvIssueSummary::tilesPerLine(int width, double textScale)
{
    // Large text wins over any width. At normal scale 299 px gives 1 tile, 300 and 619 px give 2,
    // and 620 px gives 6.
    if (textScale >= 1.5 || width < 300)
        return 1;
    return width >= 620 ? 6 : 2;
}

CsvIssueSummary::CsvIssueSummary(const CsvImportPlan& plan, const QList<CsvIssue>& issues, QWidget* parent)
    : QWidget(parent)
{
    // This one answer drives the chip, its icon, the card's tone and its title, so they can't
    // disagree. The issue list has no part in it: a plan can be ready and still have issues.
    const bool decide = needsDecision(plan);
    auto* title = ShellWidgets::text(QStringLiteral("Import plan"), ShellWidgets::Role::title);
    auto* lead = ShellWidgets::text(QStringLiteral("A bounded review of the encrypted staging session. No production "
                                                   "patient records have changed yet."),
                                    ShellWidgets::Role::muted);
    lead->setWrap(true);
    _status = new ClinicalStatusChip(decide ? QStringLiteral("Review required") : QStringLiteral("Ready to import"),
                                     decide ? ClinicalStatusTone::warning : ClinicalStatusTone::success);
    _status->setIcon(decide ? ClinicalIcon::helpOutline : ClinicalIcon::check);
    auto* header = new ClinicalAdaptiveRow(ShellWidgets::column({title, lead}, 4), _status, 520);
    header->setSpacing(16, 12);
    header->setTrailAlignment(Qt::AlignRight | Qt::AlignTop, Qt::AlignLeft);
    // Same text scale limit as in tilesPerLine, so the header stacks at the scale where the tiles
    // go to a single column.
    header->setStackWhen([](const QWidget* w) { return AppTheme::textScaleFactor(w) >= 1.5; });
    // Merged duplicates have no tile; their count appears only in the accounting line.
    const QList<QWidget*> tiles{new Metric(QStringLiteral("New patients"), plan.newPatients, ClinicalStatusTone::success),
                                new Metric(QStringLiteral("Matched patients"), plan.matchedPatients, ClinicalStatusTone::info),
                                new Metric(QStringLiteral("Updates"), plan.updatedPatients, ClinicalStatusTone::info),
                                new Metric(QStringLiteral("Repaired rows"), plan.repairedRows, ClinicalStatusTone::info),
                                new Metric(QStringLiteral("Ambiguous rows"), plan.ambiguousRows, ClinicalStatusTone::warning),
                                new Metric(QStringLiteral("Rejected rows"), plan.rejectedRows, ClinicalStatusTone::danger)};
    _tiles = new ClinicalTileGrid(tiles, &CsvIssueSummary::tilesPerLine, kGap, 640, kTileHeight);
    QList<QWidget*> parts{header, _tiles};
    _accounting = ShellWidgets::text(accountingText(plan), ShellWidgets::Role::muted);
    _accounting->setWrap(true);
    parts.append(_accounting);
    // An empty issue list adds no line at all, rather than one that says 0.
    if (!issues.isEmpty()) {
        auto* more = ShellWidgets::text(QString::number(issues.size())
                                            + QStringLiteral(" issue details are available in the bounded preview below."),
                                        ShellWidgets::Role::muted);
        more->setWrap(true);
        parts.append(more);
    }
    // The column is built from the list as it stands here, so further parts must be appended
    // before this line.
    _card = new ClinicalCard(ShellWidgets::column(parts, 16));
    _card->setTone(decide ? ClinicalCardTone::warning : ClinicalCardTone::success);
    _card->setTitle(decide ? QStringLiteral("Rows need a decision") : QStringLiteral("Plan ready"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_card);
}
