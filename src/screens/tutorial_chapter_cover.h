#pragma once

#include "widgets/clinical/clinical_status_chip.h"

#include <QString>
#include <QWidget>

// The cover of a tutorial chapter: its number as two digits in large type (left out at a text
// scale of 1.5 or more), a chip with the chapter label beside the moves label, the title and
// the subtitle. For assistive technology it is one element labelled with all four texts.
class TutorialChapterCover : public QWidget {
public:
    TutorialChapterCover(int number, const QString& title, const QString& subtitle, ClinicalStatusTone tone,
                         const QString& chapterLabel, const QString& movesLabel, double textScale, QWidget* parent = nullptr);
};
