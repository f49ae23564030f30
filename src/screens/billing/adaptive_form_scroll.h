#pragma once

#include <QPointer>
#include <QWidget>

class QScrollArea;
class QVBoxLayout;

// The bill form's body: the form in a scroll view of its own under a fixed page header, or,
// in compact mode (a narrow window with large text, where the whole page scrolls as one),
// the form itself with no scroll view of its own. Dragging the scroll view, by touch or by
// its scroll bar, hides the on-screen keyboard. Switching mode keeps the form and its
// fields as they are.
class AdaptiveFormScroll : public QWidget {
    Q_OBJECT
public:
    AdaptiveFormScroll(QWidget* content, bool compact, QWidget* parent = nullptr);

    void setCompact(bool compact);
    bool isCompact() const { return _compact; }
    QWidget* content() const { return _content; }
    // The form's own scroll view, or null in compact mode.
    QScrollArea* scrollArea() const { return _scroll; }

private:
    void build();

    QPointer<QWidget> _content;
    bool _compact;
    QVBoxLayout* _layout;
    QScrollArea* _scroll = nullptr;
};
