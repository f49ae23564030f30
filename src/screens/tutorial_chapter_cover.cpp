/*
 * Collects its child widgets in one list from top to bottom and then adds them to a vertical
 * layout, so the order of the appends is the order on the page. Everything is fixed in the
 * constructor, so another chapter or language needs a new cover.
 */
#include "screens/tutorial_chapter_cover.h"

#include "screens/shell_widgets.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QVBoxLayout>

TutorialChapterCover::TutorialChapterCover(int number, const QString& title, const QString& subtitle, ClinicalStatusTone tone,
                                           const QString& chapterLabel, const QString& movesLabel, double textScale,
                                           QWidget* parent)
    : QWidget(parent)
{
    QList<QWidget*> cover;
    // A field width of 2 padded with '0' turns chapter 3 into "03" and leaves 12 as it is.
    if (textScale < 1.5)
        cover.append(new ClinicalTextLabel(QStringLiteral("%1").arg(number, 2, 10, QLatin1Char('0')), [](const AppTheme& t) {
            return t.textTheme.displayMedium.withColor(t.colors.ink);
        }));
    cover.append(ShellWidgets::row({new ClinicalStatusChip(chapterLabel, tone), ShellWidgets::text(movesLabel, ShellWidgets::Role::muted)}));
    cover.append(new ClinicalTextLabel(title, [](const AppTheme& t) { return t.textTheme.headlineSmall.withColor(t.colors.ink); }));
    cover.append(ShellWidgets::text(subtitle, ShellWidgets::Role::muted));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    for (QWidget* child : cover)
        layout->addWidget(child);
    // Each text ends in a full stop, as in "Chapter 3 of 8. Title. Subtitle. 4 moves."
    setAccessibleName(chapterLabel + QStringLiteral(". ") + title + QStringLiteral(". ") + subtitle + QStringLiteral(". ") + movesLabel
                      + QLatin1Char('.'));
}
