#include "screens/tutorial_screen.h"

#include "screens/shell_widgets.h"
#include "theme/app_theme.h"
#include "widgets/clinical/brand_logo.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_wrap_layout.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QScrollArea>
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
    return ClinicalStatusTone::neutral;
}
}  // namespace

QString TutorialScreen::chapterLabel(int n, int count, TutorialLanguage language)
{
    if (language == TutorialLanguage::hindi)
        return QStringLiteral("अध्याय ") + QString::number(n) + QStringLiteral(" / ") + QString::number(count);
    return QStringLiteral("Chapter ") + QString::number(n) + QStringLiteral(" of ") + QString::number(count);
}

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
    _body = new QVBoxLayout(holder);
    _body->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(holder);
    page->setMaxContentWidth(760);
    layout->addWidget(page);
    rebuild();
    if (_options.readLanguage) {
        try {
            if (_options.readLanguage() == QStringLiteral("hi"))
                setLanguage(TutorialLanguage::hindi);
        } catch (...) {
        }
    }
}

QString TutorialScreen::primaryLabel() const
{
    const bool last = _index == TutorialContent::chapters().size() - 1;
    const bool hi = _language == TutorialLanguage::hindi;
    if (last)
        return hi ? QStringLiteral("हो गया — क्लिनिक पर लौटें") : QStringLiteral("Done — back to the clinic");
    return hi ? QStringLiteral("अगला अध्याय") : QStringLiteral("Next chapter");
}

void TutorialScreen::goTo(int index)
{
    if (index < 0 || index >= TutorialContent::chapters().size())
        return;
    _index = index;
    rebuild();
}

void TutorialScreen::setLanguage(TutorialLanguage language)
{
    _language = language;
    rebuild();
    if (auto write = _options.writeLanguage) {
        const QString value = language == TutorialLanguage::hindi ? QStringLiteral("hi") : QStringLiteral("en");
        (void)QtConcurrent::run([write, value] {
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
    if (showsSpine(width(), AppTheme::textScaleFactor(this)) != _spineShown)
        rebuild();
}

void TutorialScreen::rebuild()
{
    const QList<TutorialChapter>& chapters = TutorialContent::chapters();
    const TutorialChapter& chapter = chapters[_index];
    const bool hi = _language == TutorialLanguage::hindi;
    const int count = int(chapters.size());
    const QString label = chapterLabel(_index + 1, count, _language);
    // The chapter's controls are made again: the keyboard goes back to the one it was on (Enter
    // on "Next chapter" keeps moving on), not to the first control of the page.
    QWidget* focused = QApplication::focusWidget();
    const QString focusName = _content && focused && _content->isAncestorOf(focused) ? focused->objectName() : QString();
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
    language->setValue(QVariant(hi ? QStringLiteral("hi") : QStringLiteral("en")));
    language->setOnChanged([this](std::optional<QVariant> value) {
        if (value)
            QMetaObject::invokeMethod(this, [this, v = value->toString()] {
                setLanguage(v == QLatin1String("hi") ? TutorialLanguage::hindi : TutorialLanguage::english);
            }, Qt::QueuedConnection);
    });
    parts.append(language);

    _spineShown = showsSpine(width(), AppTheme::textScaleFactor(this));
    if (_spineShown) {
        QList<QWidget*> nodes;
        for (int i = 0; i < count; ++i) {
            const QString title = hi ? chapters[i].hindiTitle : chapters[i].title;
            auto* node = new ClinicalButton(QString::number(i + 1), i == _index ? ClinicalButtonVariant::primary : ClinicalButtonVariant::quiet,
                                            [this, i] { QMetaObject::invokeMethod(this, [this, i] { goTo(i); }, Qt::QueuedConnection); });
            node->setIcon(i < _index ? ClinicalIcon::check : ClinicalIcon::none);
            node->setAccessibleName(title + QStringLiteral(", ") + (hi ? QStringLiteral("अध्याय ") : QStringLiteral("chapter "))
                                    + QString::number(i + 1) + (hi ? QStringLiteral(" / ") : QStringLiteral(" of ")) + QString::number(count));
            nodes.append(node);
        }
        auto* spine = ShellWidgets::row(nodes, 4);
        spine->setObjectName(QStringLiteral("tutorial-spine"));
        auto* scroll = new QScrollArea;
        scroll->setWidget(spine);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        // The spine sits on the page's own ground: neither the scroll area nor its viewport
        // paints the platform palette's window colour (light grey on both palettes).
        scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        scroll->viewport()->setAutoFillBackground(false);
        // No Tab stop of its own: Tab moves through the chapters, which scroll into view.
        scroll->setFocusPolicy(Qt::NoFocus);
        spine->setAutoFillBackground(false);
        scroll->setFixedHeight(56);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        parts.append(scroll);
    }

    // The cover.
    const QString title = hi ? chapter.hindiTitle : chapter.title;
    const QString subtitle = hi ? chapter.hindiSubtitle : chapter.subtitle;
    const QString moves = movesLabel(int(chapter.steps.size()), _language);
    QList<QWidget*> cover;
    if (AppTheme::textScaleFactor(this) < 1.5)
        cover.append(new ClinicalTextLabel(QStringLiteral("%1").arg(_index + 1, 2, 10, QLatin1Char('0')), [](const AppTheme& t) {
            return t.textTheme.displayMedium.withColor(t.colors.ink);
        }));
    cover.append(ShellWidgets::row({new ClinicalStatusChip(label, toneOf(chapter.tone)), ShellWidgets::text(moves, ShellWidgets::Role::muted)}));
    cover.append(new ClinicalTextLabel(title, [](const AppTheme& t) { return t.textTheme.headlineSmall.withColor(t.colors.ink); }));
    cover.append(ShellWidgets::text(subtitle, ShellWidgets::Role::muted));
    auto* coverBox = ShellWidgets::column(cover, 8);
    coverBox->setAccessibleName(label + QStringLiteral(". ") + title + QStringLiteral(". ") + subtitle + QStringLiteral(". ") + moves
                                + QLatin1Char('.'));
    parts.append(coverBox);

    for (int s = 0; s < chapter.steps.size(); ++s) {
        const TutorialStep& step = chapter.steps[s];
        QList<QWidget*> chips;
        QStringList labels;
        for (int t = 0; t < step.taps.size(); ++t) {
            const TutorialTap& tap = step.taps[t];
            const ClinicalIcon icon = tap.kind == TutorialTapKind::place   ? ClinicalIcon::openInNew
                                      : tap.kind == TutorialTapKind::entry ? ClinicalIcon::textFields
                                                                           : ClinicalIcon::taskAlt;
            auto* chip = new ClinicalStatusChip(hi ? tap.hindiLabel : tap.label,
                                                tap.kind == TutorialTapKind::place ? ClinicalStatusTone::info : ClinicalStatusTone::neutral);
            chip->setIcon(icon);
            chips.append(chip);
            labels.append(hi ? tap.hindiLabel : tap.label);
            if (t + 1 < step.taps.size())
                chips.append(new ClinicalIconView(ClinicalIcon::chevronRight, 16, [](const ClinicalColors& c) { return c.inkSubtle; }));
        }
        // The path wraps at the card's width: every chip keeps its whole label.
        auto* path = new QWidget;
        auto* flow = new ClinicalWrapLayout(path, 4, 8);
        flow->setContentsMargins(0, 0, 0, 0);
        for (QWidget* chip : chips)
            flow->addWidget(chip);
        const QString stepTitle = hi ? step.hindiTitle : step.title;
        path->setAccessibleName(stepTitle + (hi ? QStringLiteral(" — रास्ता: ") : QStringLiteral(" — path: "))
                                + labels.join(hi ? QStringLiteral(", ") : QStringLiteral(", then ")));
        auto* number = ShellWidgets::text(QString::number(s + 1), ShellWidgets::Role::label);
        auto* body = ShellWidgets::text(hi ? step.hindiBody : step.body, ShellWidgets::Role::body);
        auto* card = new ClinicalCard(ShellWidgets::column(
            {ShellWidgets::row({number, ShellWidgets::text(stepTitle, ShellWidgets::Role::label)}, 10), body, path}, 10));
        card->setObjectName(QStringLiteral("tutorial-step"));
        parts.append(card);
    }

    const bool last = _index == count - 1;
    auto* primary = new ClinicalButton(primaryLabel(), ClinicalButtonVariant::primary, [this, last, finish] {
        if (last) {
            if (finish)
                finish();
        } else {
            QMetaObject::invokeMethod(this, [this] { goTo(_index + 1); }, Qt::QueuedConnection);
        }
    });
    primary->setObjectName(QStringLiteral("tutorial-primary"));
    primary->setIcon(last ? ClinicalIcon::check : ClinicalIcon::chevronRight);
    auto* previous = new ClinicalButton(hi ? QStringLiteral("पिछला अध्याय") : QStringLiteral("Previous chapter"), ClinicalButtonVariant::secondary,
                                        _index > 0 ? std::function<void()>([this] {
                                            QMetaObject::invokeMethod(this, [this] { goTo(_index - 1); }, Qt::QueuedConnection);
                                        })
                                                   : std::function<void()>());
    previous->setIcon(ClinicalIcon::arrowBack);
    previous->setObjectName(QStringLiteral("tutorial-previous"));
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
        QWidget* again = _content->findChild<QWidget*>(focusName);
        // "Previous chapter" is disabled on the first chapter: the keyboard goes on to the next.
        if (!again || !again->isEnabled())
            again = primary;
        again->setFocus(Qt::OtherFocusReason);
    }
}
