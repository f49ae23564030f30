#pragma once

#include "widgets/clinical/clinical_status_tone.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

class ClinicalSnackbar;

// The handle of one shown snackbar; it signals `closed` once, when the snackbar leaves.
class ClinicalSnackbarController : public QObject {
    Q_OBJECT
public:
    enum class Reason { action, dismiss, timeout, hide };

    bool isOpen() const { return _open; }
    std::optional<Reason> reason() const { return _reason; }
    // Closes it as the user's dismissal would.
    void dismiss();
    ClinicalSnackbar* widget() const { return _widget; }
    // Whether it closes by itself (snackbars with an action stay until acted on).
    bool closesByItself() const { return _timer.isActive(); }
    int durationMs() const { return _timer.interval(); }

Q_SIGNALS:
    void closed(ClinicalSnackbarController::Reason reason);

private:
    friend class ClinicalSnackbar;
    explicit ClinicalSnackbarController(QObject* parent) : QObject(parent) {}
    void close(Reason reason);

    bool _open = true;
    std::optional<Reason> _reason;
    QTimer _timer;
    QPointer<ClinicalSnackbar> _widget;
};

// The one way screens report an outcome: a floating message in a tone, optionally with an
// action, over the current window. The latest message wins: showing one hides the one on
// screen first.
class ClinicalSnackbar : public QWidget {
    Q_OBJECT
public:
    static ClinicalSnackbarController* show(QWidget* context, const QString& message, ClinicalStatusTone tone,
                                            const QString& actionLabel = QString(), int durationMs = 4000,
                                            std::function<void()> onAction = nullptr);
    // The snackbar on screen in the window of `context`, or null.
    static ClinicalSnackbarController* current(QWidget* context);

    QString message() const { return _message; }
    ClinicalStatusTone tone() const { return _tone; }
    QString semanticLabel() const;
    QWidget* actionButton() const { return _action; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ClinicalSnackbar(QWidget* window, const QString& message, ClinicalStatusTone tone, const QString& actionLabel,
                     std::function<void()> onAction);
    void place();

    QString _message;
    ClinicalStatusTone _tone;
    QWidget* _action = nullptr;
    ClinicalSnackbarController* _controller = nullptr;
    static constexpr int shadowMargin = 8;
};
