#pragma once

#include "widgets/clinical/clinical_dialog_kind.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_pop_guard.h"

#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

class ClinicalIconButton;
class QScrollArea;

// The centred dialog of every question, confirmation and short form: a kind icon and the
// title, an optional message and content, and the caller's actions. A dialog that is not
// dismissible has no close button and ignores Escape, back and barrier taps; it closes only
// through its actions.
class ClinicalDialog : public QWidget, public ClinicalPopGuard {
    Q_OBJECT
public:
    ClinicalDialog(ClinicalDialogKind kind, const QString& title, const QString& message = QString(),
                   QWidget* content = nullptr, const QList<QWidget*>& actions = {}, bool dismissible = true,
                   QWidget* parent = nullptr);

    bool isDismissible() const { return _dismissible; }
    ClinicalDialogKind kind() const { return _kind; }
    // A dialog made dismissible can be held shut for a while (no close button, Escape and back
    // ignored) and released again; one made without a close button stays that way.
    void setDismissible(bool dismissible);
    // Replaces the text of a dialog made with a message.
    void setMessage(const QString& message);
    bool allowsPop() const override { return _dismissible; }
    bool showsMessage() const { return _message != nullptr; }
    bool showsActions() const { return _actionArea != nullptr; }
    bool hasCloseButton() const { return _close != nullptr; }
    // Whether the whole column scrolls (text scaled to 1.5 or more) or only the body.
    bool scrollsAsOne() const { return _scrollsAsOne; }
    QWidget* actionArea() const { return _actionArea; }
    QWidget* body() const { return _body; }
    int messageContentGap() const { return _gap; }

    // The size the dialog takes in an area of `area` (its margins, the 640 width limit and
    // the height limit of at least 240).
    Q_INVOKABLE QSize placementFor(QSize area) const;
    static QMargins marginsFor(int screenWidth);

protected:
    // Focus given to the dialog as it opens goes on to its first text field, where it has one,
    // so the person types at once; a dialog of buttons only keeps it and Tab reaches them.
    void focusInEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ClinicalDialogKind _kind;
    bool _dismissible;
    bool _scrollsAsOne = false;
    QWidget* _header = nullptr;
    QWidget* _message = nullptr;
    QWidget* _body = nullptr;
    QWidget* _actionArea = nullptr;
    ClinicalIconButton* _close = nullptr;
    int _gap = 0;
};

using ClinicalDialogCallback = std::function<void(std::optional<QVariant>)>;

// Shows a dismissible ClinicalDialog over the navigator of `context`; `onResult` receives
// the value an action pops it with, or none when it is dismissed.
ClinicalDialog* showClinicalDialog(QWidget* context, const QString& title, ClinicalDialogKind kind,
                                   const QList<QWidget*>& actions, const QString& message = QString(),
                                   QWidget* content = nullptr, ClinicalDialogCallback onResult = nullptr);

// Shows the dialog `builder` makes; `barrierDismissible` false for dialogs that must be
// answered.
QWidget* showClinicalDialogRoute(const std::function<QWidget*(QWidget* context)>& builder, QWidget* context,
                                 bool barrierDismissible = true, ClinicalDialogCallback onResult = nullptr);
