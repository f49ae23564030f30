#pragma once

#include "widgets/clinical/clinical_snackbar.h"

#include <QEvent>
#include <QStringList>
#include <QWidget>

// Records every snackbar a window shows, as it is shown. A snackbar closes by itself after a few
// seconds, and a busy event loop can run that timer before a test looks again; what was said
// stays here.
class SnackbarRecorder final : public QObject {
public:
    explicit SnackbarRecorder(QWidget* window) : QObject(window) { window->installEventFilter(this); }

    const QStringList& messages() const { return _messages; }
    QString last() const { return _messages.isEmpty() ? QString() : _messages.last(); }
    qsizetype count() const { return _messages.size(); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::ChildPolished) {
            auto* child = static_cast<QChildEvent*>(event)->child();
            if (auto* bar = qobject_cast<ClinicalSnackbar*>(child))
                _messages.append(bar->message());
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QStringList _messages;
};
