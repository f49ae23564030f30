#pragma once

#include "screens/messaging/messaging_screens_environment.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>
#include <optional>

class QVBoxLayout;

// "Something went wrong": the patients who rated a visit 1 to 3 stars, each asked privately by
// WhatsApp what went wrong with one fixed English text (never a review link), each opened chat
// recorded as "service_recovery" against the patient number. A failed load shows an error state
// with "Try again" instead of a progress indicator that never ends.
class ServiceRecoveryScreen : public QWidget {
    Q_OBJECT
public:
    struct Rating {
        QString patientNumber;
        QString name;
        QString phone;
        int rating = 0;
        QString ratedAt;
    };

    explicit ServiceRecoveryScreen(MessagingScreensEnvironment env, QWidget* parent = nullptr);

    // "Hello[ <name>], this is <clinic or "the clinic">. Thank you for your honest feedback — ..."
    static QString message(const QString& name, const QString& clinicName);
    // "2 stars · 07 Feb 2026"; no date part when ratedAt does not parse.
    static QString chipText(int rating, const QString& ratedAt);

    // `afterOpenedChat`: the reload that follows a chat opened by reachOut; its failure is
    // reported, since the list then no longer shows who was just asked.
    void load(bool afterOpenedChat = false);
    void reachOut(const Rating& rating);

    const std::optional<QList<Rating>>& ratings() const { return _ratings; }
    const QSet<QString>& asked() const { return _asked; }
    bool loadFailed() const { return _failed; }
    bool isBusy() const { return _busy; }

Q_SIGNALS:
    void settled();

private:
    void rebuild();
    QWidget* card(const Rating& rating);

    MessagingScreensEnvironment _env;
    std::optional<QList<Rating>> _ratings;
    QSet<QString> _asked;
    bool _failed = false;
    bool _busy = false;
    int _generation = 0;
    QVBoxLayout* _body = nullptr;
    QPointer<QWidget> _content;
};
