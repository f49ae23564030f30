#include "screens/tutorial_chapter_spine.h"

#include "screens/shell_widgets.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_icon.h"

TutorialChapterSpine::TutorialChapterSpine(const QList<TutorialSpineEntry>& entries, int current,
                                           std::function<void(int)> onSelected,
                                           const std::function<QString(const TutorialSpineEntry& entry, int index)>& labelOf,
                                           QWidget* parent)
    : QScrollArea(parent)
{
    QList<QWidget*> nodes;
    for (int i = 0; i < entries.size(); ++i) {
        auto* node = new ClinicalButton(QString::number(i + 1), i == current ? ClinicalButtonVariant::primary : ClinicalButtonVariant::quiet,
                                        [onSelected, i] {
                                            if (onSelected)
                                                onSelected(i);
                                        });
        node->setIcon(i < current ? ClinicalIcon::check : ClinicalIcon::none);
        node->setAccessibleName(labelOf ? labelOf(entries[i], i) : entries[i].label);
        nodes.append(node);
    }
    auto* spine = ShellWidgets::row(nodes, 4);
    spine->setObjectName(QStringLiteral("tutorial-spine"));
    setWidget(spine);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // The spine sits on the page's own ground: neither the scroll area nor its viewport
    // paints the platform palette's window colour (light grey on both palettes).
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    viewport()->setAutoFillBackground(false);
    // No Tab stop of its own: Tab moves through the chapters, which scroll into view.
    setFocusPolicy(Qt::NoFocus);
    spine->setAutoFillBackground(false);
    setFixedHeight(56);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}
