#pragma once

#include <QList>
#include <QString>

// The guided tutorial's static content: eight chapters in the order a clinic day brings them,
// each step with its explanation and the exact path of taps, in English and Hindi.
enum class TutorialTapKind { place, control, entry };
enum class TutorialLanguage { english, hindi };
// The tone of a chapter, as the design system's status tones name them.
enum class TutorialTone { neutral, success, warning, danger, info, recall };

struct TutorialTap {
    QString label;
    QString hindiLabel;
    TutorialTapKind kind = TutorialTapKind::control;
};

struct TutorialStep {
    QString title;
    QString body;
    QString path;
    QString hindiTitle;
    QString hindiBody;
    QString hindiPath;
    QList<TutorialTap> taps;
};

struct TutorialChapter {
    QString id;
    QString title;
    QString subtitle;
    QString hindiTitle;
    QString hindiSubtitle;
    TutorialTone tone = TutorialTone::neutral;
    QList<TutorialStep> steps;
};

// One node of the chapter spine: the chapter's title in the language being read.
struct TutorialSpineEntry {
    QString label;
};

namespace TutorialContent {
const QList<TutorialChapter>& chapters();
}  // namespace TutorialContent
