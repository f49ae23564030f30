#pragma once

#include "services/content/tutorial_content.h"

#include <QList>
#include <QScrollArea>
#include <QString>
#include <functional>

// The chapters of the tutorial as a horizontally scrolling row of numbered nodes, 4 apart: a
// check on the chapters before the current one, the current one drawn as the primary node.
// Pressing a node hands its index to `onSelected`; `labelOf` gives a node's accessible name.
class TutorialChapterSpine : public QScrollArea {
public:
    TutorialChapterSpine(const QList<TutorialSpineEntry>& entries, int current, std::function<void(int)> onSelected,
                         const std::function<QString(const TutorialSpineEntry& entry, int index)>& labelOf,
                         QWidget* parent = nullptr);
};
