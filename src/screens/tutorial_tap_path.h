#pragma once

#include "services/content/tutorial_content.h"

#include <QList>
#include <QString>
#include <QWidget>

// The taps of a tutorial step as chips joined by chevrons, wrapping at the width it is given
// (4 between chips, 8 between lines) so that every chip keeps its whole label; the chip's icon
// and tone follow the tap's kind. One accessible element labelled `semanticLabel`.
class TutorialTapPath : public QWidget {
public:
    TutorialTapPath(const QList<TutorialTap>& taps, const QString& semanticLabel, bool hindi, QWidget* parent = nullptr);
};
