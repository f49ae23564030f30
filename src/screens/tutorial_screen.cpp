/*
 * Shows one chapter at a time, and draws it by discarding the whole content widget and building a
 * new one from the chapter index, the language, the width and the text scale. Moving to a chapter,
 * choosing a language and a resize that changes whether the spine shows all end in rebuild().
 * Controls that lead to a rebuild post their action to the event loop, because the rebuild
 * discards the very control that was used. The language is stored from a worker task, so the page
 * does not wait for it.
 */
#include "screens/tutorial_screen.h"

#include "screens/shell_widgets.h"
#include "screens/tutorial_chapter_cover.h"
#include "screens/tutorial_chapter_spine.h"
#include "screens/tutorial_tap_path.h"
#include "theme/app_theme.h"
#include "widgets/clinical/brand_logo.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace {
ClinicalStatusTone toneOf(TutorialTone tone)
{
    switch (tone) {
    case TutorialTone::neutral: return ClinicalStatusTone::neutral;
    case TutorialTone::success: return ClinicalStatusTone::success;
    case TutorialTone::warning: return ClinicalStatusTone::warning;
    case TutorialTone::danger: return ClinicalStatusTone::danger;
    case TutorialTone::info: return ClinicalStatusTone::info;
    case TutorialTone::recall: return ClinicalStatusTone::recall;
    }
    // Reached only by a value that none of the cases names, which is then shown as neutral.
    return ClinicalStatusTone::neutral;
}
}  // namespace

// `n` counts from 1, so callers add one to the index: index 2 of 8 gives "Chapter 3 of 8".
QString TutorialScreen::chapterLabel(int n, int count, TutorialLanguage language)
{
    if (language == TutorialLanguage::hindi)
        return QStringLiteral("अध्याय ") + QString::number(n) + QStringLiteral(" / ") + QString::number(count);
    return QStringLiteral("Chapter ") + QString::number(n) + QStringLiteral(" of ") + QString::number(count);
}

// English has a singular for exactly one step, so 1 gives "1 move" and 0 gives "0 moves"; the
// Hindi word is the same for every count.
QString TutorialScreen::movesLabel(int steps, TutorialLanguage language)
{
    if (language == TutorialLanguage::hindi)
        return QString::number(steps) + QStringLiteral(" चरण");
    return steps == 1 ? QStringLiteral("1 move") : QString::number(steps) + QStringLiteral(" moves");
}

TutorialScreen::TutorialScreen(Options options, QWidget* parent) : QWidget(parent), _options(std::move(options))
{
    setObjectName(QStringLiteral("tutorial-screen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* holder = new QWidget;
    // rebuild() puts the content into this layout, so it has to exist before the first call below.
    _body = new QVBoxLayout(holder);
    _body->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(holder);
    page->setMaxContentWidth(760);
    layout->addWidget(page);
    // The page is built in English first, so it has content even if reading the stored language
    // fails.
    rebuild();
    if (_options.readLanguage) {
        // An exception, no value or any value other than "hi" leaves the page in English. "hi"
        // goes through setLanguage(), which builds the page a second time and hands the value to
        // writeLanguage again.
        try {
            if (_options.readLanguage() == QStringLiteral("hi"))
                setLanguage(TutorialLanguage::hindi);
        } catch (...) {
        }
    }
}

QString TutorialScreen::primaryLabel() const
{
    // The same test as `last` in rebuild(): the label and the action of the primary button must
    // change on the same chapter.
    const bool last = _index == TutorialContent::chapters().size() - 1;
    const bool hi = _language == TutorialLanguage::hindi;
    if (last)
        return hi ? QStringLiteral("हो गया — क्लिनिक पर लौटें") : QStringLiteral("Done — back to the clinic");
    return hi ? QStringLiteral("अगला अध्याय") : QStringLiteral("Next chapter");
}

void TutorialScreen::goTo(int index)
{
    // An index outside the list is ignored and the page stays as it is. Queued moves work out
    // their target when they are delivered, so this check also stops one that would run past
    // either end.
    if (index < 0 || index >= TutorialContent::chapters().size())
        return;
    _index = index;
    rebuild();
}

void TutorialScreen::setLanguage(TutorialLanguage language)
{
    _language = language;
    rebuild();
    // The task gets its own copies of the function and the value and never touches the screen, so
    // it may still be running after the screen is gone.
    if (auto write = _options.writeLanguage) {
        const QString value = language == TutorialLanguage::hindi ? QStringLiteral("hi") : QStringLiteral("en");
        (void)QtConcurrent::run([write, value] {
            // A failed write is dropped: the chosen language stays on the page, since the rebuild
            // has already happened.
            try {
                write(value);
            } catch (...) {
            }
        });
    }
}

void TutorialScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Compares with the state recorded by the last rebuild, so resizing within one side of the
    // limit keeps the widgets. At text scale 1, going from 1100 to 1000 wide turns the spine on
    // and rebuilds once.
    if (showsSpine(width(), AppTheme::textScaleFactor(this)) != _spineShown)
        rebuild();
}

void TutorialScreen::rebuild()
{
    const QList<TutorialChapter>& chapters = TutorialContent::chapters();
    // `_index` starts at 0 and changes only in goTo(), which checks the range, so this lookup
    // holds as long as there is at least one chapter.
    const TutorialChapter& chapter = chapters[_index];
    const bool hi = _language == TutorialLanguage::hindi;
    const int count = int(chapters.size());
    const QString label = chapterLabel(_index + 1, count, _language);
    // The chapter's controls are made again: the keyboard goes back to the one it was on (Enter
    // on "Next chapter" keeps moving on), not to the first control of the page.
    QWidget* focused = QApplication::focusWidget();
    // Read before the old content is hidden, since hiding a widget takes the focus away from it. A
    // focused control without an object name gives an empty string, and then no focus is restored.
    const QString focusName = _content && focused && _content->isAncestorOf(focused) ? focused->objectName() : QString();
    // Removing and hiding take the old content off the page at once, while deletion waits for the
    // event loop, so a control still handling an event is not destroyed underneath it.
    if (_content) {
        _body->removeWidget(_content);
        _content->hide();
        _content->deleteLater();
    }
    QList<QWidget*> parts;

    auto* header = new ClinicalPageHeader(hi ? QStringLiteral("आपके क्लिनिक का एक दिन") : QStringLiteral("A day in your clinic"));
    header->setEyebrow(QStringLiteral("Halvyra guide"));
    header->setSubtitle(hi ? QStringLiteral("ऐप की हर काम-धारा, उसी क्रम में जिस क्रम में दिन उन्हें लाता है। अभी एक बार घूमिए; बाद में कोई भी "
                                            "अध्याय Settings से खोलिए।")
                           : QStringLiteral("Every workflow in the app, in the order the day brings them. Walk it once now; come back "
                                            "for any chapter from Settings."));
    header->setLeading(new BrandLogo(48));
    header->setStatus(new ClinicalStatusChip(label, toneOf(chapter.tone)));
    // Both buttons that finish the tutorial hold a copy of this action; if it is empty, pressing
    // them does nothing.
    auto finish = _options.finish;
    auto* finishButton = new ClinicalButton(hi ? QStringLiteral("गाइड पूरी करें") : QStringLiteral("Finish tutorial"),
                                            ClinicalButtonVariant::primary, [finish] { if (finish) finish(); });
    finishButton->setIcon(ClinicalIcon::check);
    header->setActions({finishButton});
    parts.append(header);

    auto* language = new ClinicalChoiceField(hi ? QStringLiteral("भाषा · Language") : QStringLiteral("Language · भाषा"),
                                             {ClinicalChoice{QStringLiteral("en"), QStringLiteral("English"), QString()},
                                              ClinicalChoice{QStringLiteral("hi"), QStringLiteral("हिन्दी"), QString()}},
                                             ClinicalChoicePresentation::segmented);
    // Set before the callback is attached, so filling in the current language cannot start another
    // rebuild.
    language->setValue(QVariant(hi ? QStringLiteral("hi") : QStringLiteral("en")));
    language->setOnChanged([this](std::optional<QVariant> value) {
        // The queued call lets the field finish its own handler before setLanguage() discards it.
        // With the screen as context, the call is dropped if the screen is destroyed first. An
        // empty value changes nothing.
        if (value)
            QMetaObject::invokeMethod(this, [this, v = value->toString()] {
                setLanguage(v == QLatin1String("hi") ? TutorialLanguage::hindi : TutorialLanguage::english);
            }, Qt::QueuedConnection);
    });
    parts.append(language);

    // Recorded for resizeEvent(), which rebuilds when the answer for the new width differs.
    _spineShown = showsSpine(width(), AppTheme::textScaleFactor(this));
    if (_spineShown) {
        QList<TutorialSpineEntry> entries;
        for (int i = 0; i < count; ++i)
            entries.append(TutorialSpineEntry{hi ? chapters[i].hindiTitle : chapters[i].title});
        parts.append(new TutorialChapterSpine(
            entries, _index, [this](int i) { QMetaObject::invokeMethod(this, [this, i] { goTo(i); }, Qt::QueuedConnection); },
            [hi, count](const TutorialSpineEntry& entry, int i) {
                // Spoken form of a node, whose face shows just the number: the third of eight
                // reads "Title, chapter 3 of 8".
                return entry.label + QStringLiteral(", ") + (hi ? QStringLiteral("अध्याय ") : QStringLiteral("chapter "))
                       + QString::number(i + 1) + (hi ? QStringLiteral(" / ") : QStringLiteral(" of ")) + QString::number(count);
            }));
    }

    // The cover.
    const QString title = hi ? chapter.hindiTitle : chapter.title;
    const QString subtitle = hi ? chapter.hindiSubtitle : chapter.subtitle;
    const QString moves = movesLabel(int(chapter.steps.size()), _language);
    parts.append(new TutorialChapterCover(_index + 1, title, subtitle, toneOf(chapter.tone), label, moves,
                                          AppTheme::textScaleFactor(this)));

    for (int s = 0; s < chapter.steps.size(); ++s) {
        const TutorialStep& step = chapter.steps[s];
        // The tap labels are joined for the spoken path, in the language that TutorialTapPath uses
        // for its chips because both follow `hi`. Taps A and B read "Step title — path: A, then
        // B".
        QStringList labels;
        for (const TutorialTap& tap : step.taps)
            labels.append(hi ? tap.hindiLabel : tap.label);
        const QString stepTitle = hi ? step.hindiTitle : step.title;
        auto* path = new TutorialTapPath(step.taps,
                                         stepTitle + (hi ? QStringLiteral(" — रास्ता: ") : QStringLiteral(" — path: "))
                                             + labels.join(hi ? QStringLiteral(", ") : QStringLiteral(", then ")),
                                         hi);
        auto* number = ShellWidgets::text(QString::number(s + 1), ShellWidgets::Role::label);
        auto* body = ShellWidgets::text(hi ? step.hindiBody : step.body, ShellWidgets::Role::body);
        auto* card = new ClinicalCard(ShellWidgets::column(
            {ShellWidgets::row({number, ShellWidgets::text(stepTitle, ShellWidgets::Role::label)}, 10), body, path}, 10));
        card->setObjectName(QStringLiteral("tutorial-step"));
        parts.append(card);
    }

    const bool last = _index == count - 1;
    // `last` can be captured as a value because each change of `_index` builds a new button. The
    // next index, in contrast, is worked out when the queued call runs.
    auto* primary = new ClinicalButton(primaryLabel(), ClinicalButtonVariant::primary, [this, last, finish] {
        if (last) {
            if (finish)
                finish();
        } else {
            QMetaObject::invokeMethod(this, [this] { goTo(_index + 1); }, Qt::QueuedConnection);
        }
    });
    // The fixed object name lets the focus code at the end find the new button in place of the old
    // one; the previous button has one for the same reason.
    primary->setObjectName(QStringLiteral("tutorial-primary"));
    primary->setIcon(last ? ClinicalIcon::check : ClinicalIcon::chevronRight);
    // The first chapter passes an empty function instead of a callback, on the same condition as
    // previousEnabled().
    auto* previous = new ClinicalButton(hi ? QStringLiteral("पिछला अध्याय") : QStringLiteral("Previous chapter"), ClinicalButtonVariant::secondary,
                                        _index > 0 ? std::function<void()>([this] {
                                            QMetaObject::invokeMethod(this, [this] { goTo(_index - 1); }, Qt::QueuedConnection);
                                        })
                                                   : std::function<void()>());
    previous->setIcon(ClinicalIcon::arrowBack);
    previous->setObjectName(QStringLiteral("tutorial-previous"));
    // Narrow pages and large text stack the buttons with the primary one on top; otherwise the
    // stretch pushes them to opposite edges. At text scale 1, a width of 599 stacks them and 600
    // does not.
    if (width() < 600 || AppTheme::textScaleFactor(this) >= 1.5) {
        parts.append(ShellWidgets::column({primary, previous}, 8));
    } else {
        auto* nav = new QWidget;
        auto* navLayout = new QHBoxLayout(nav);
        navLayout->setContentsMargins(0, 0, 0, 0);
        navLayout->addWidget(previous);
        navLayout->addStretch(1);
        navLayout->addWidget(primary);
        parts.append(nav);
    }
    auto* footer = ShellWidgets::text(hi ? QStringLiteral("यह गाइड Settings › Watch the tutorial में हमेशा मिलेगी।")
                                         : QStringLiteral("This guide stays in Settings › Watch the tutorial."),
                                      ShellWidgets::Role::small);
    footer->setAlignment(Qt::AlignHCenter);
    parts.append(footer);
    _content = ShellWidgets::column(parts, 16);
    _body->addWidget(_content);
    if (!focusName.isEmpty()) {
        // The control that had the focus belongs to the discarded content, so its successor is
        // looked up by name. The primary button also takes the focus when no new control has that
        // name.
        QWidget* again = _content->findChild<QWidget*>(focusName);
        // "Previous chapter" is disabled on the first chapter: the keyboard goes on to the next.
        if (!again || !again->isEnabled())
            again = primary;
        again->setFocus(Qt::OtherFocusReason);
    }
}
