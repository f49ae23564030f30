#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

// The question a page with unsaved work asks before a back request closes it ("Keep writing" or
// "Leave without saving"). The page's pop guard answers through `allowsPop`: a page with nothing
// unsaved, one that is busy saving, and one whose person chose to leave close at once; otherwise
// the question is shown (once at a time) and the page stays.
class LeaveWithoutSaving {
public:
    struct Question {
        QString title;
        QString body;
        QString keepLabel;
        QString leaveObjectName;  // the leave button's name, for the page's tests
    };

    // `unsaved` is asked again when the question would be shown (the work may have been saved).
    LeaveWithoutSaving(QWidget* page, Question question, std::function<bool()> unsaved);

    bool allowsPop(bool busy);

private:
    void ask();

    QPointer<QWidget> _page;
    Question _question;
    std::function<bool()> _unsaved;
    bool _asking = false;
    bool _leaving = false;
};
