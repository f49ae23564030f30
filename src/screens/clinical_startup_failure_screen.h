#pragma once

#include <QString>
#include <QWidget>

// Shown when a service could not be opened at start-up: "Halvyra could not start", what staff
// should do and not do, and the stage at which start-up stopped. No controls.
class ClinicalStartupFailureScreen : public QWidget {
    Q_OBJECT
public:
    // The stage start-up stopped at (empty: not shown).
    explicit ClinicalStartupFailureScreen(const QString& stage, QWidget* parent = nullptr);

    static QString title();
    static QString message(const QString& stage);
    static QString supportEmail();
};
