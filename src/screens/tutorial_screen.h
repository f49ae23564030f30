#pragma once

#include "services/content/tutorial_content.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class QVBoxLayout;

// The guided tutorial: eight chapters of a clinic day, each step with its explanation and the
// exact path of taps, in English and Hindi. It opens at chapter 1 in English and switches to
// Hindi as soon as the stored choice ("tutorial_language" = "hi") is read; choosing a language
// stores it without waiting. The finish action runs from "Finish tutorial" and from the last
// chapter's primary button.
class TutorialScreen : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::function<void()> finish;
        std::function<std::optional<QString>()> readLanguage;
        std::function<void(const QString&)> writeLanguage;
    };

    explicit TutorialScreen(Options options, QWidget* parent = nullptr);

    static QString chapterLabel(int n, int count, TutorialLanguage language);
    static QString movesLabel(int steps, TutorialLanguage language);
    // The spine shows unless the window is two-pane (1,024 wide or more, text scale below 1.5).
    static bool showsSpine(int width, double textScale) { return !(width >= 1024 && textScale < 1.5); }

    int current() const { return _index; }
    TutorialLanguage language() const { return _language; }
    void goTo(int index);
    void setLanguage(TutorialLanguage language);
    QString primaryLabel() const;
    bool previousEnabled() const { return _index > 0; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();

    Options _options;
    int _index = 0;
    TutorialLanguage _language = TutorialLanguage::english;
    QVBoxLayout* _body = nullptr;
    QPointer<QWidget> _content;
    bool _spineShown = true;
};
