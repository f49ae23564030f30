#pragma once

#include "widgets/clinical/clinical_icon.h"

#include <QVariantAnimation>
#include <QWidget>

#include <functional>

class ClinicalButton;
class QGraphicsOpacityEffect;
class QStackedLayout;

// A primary button that, once pressed, turns for one dwell (1,200 ms) into a disabled
// "Requested" button and then returns, confirming a hand-off without a dialog. Under reduced
// motion the action runs and the button stays as it is.
class ClinicalSentMorph : public QWidget {
    Q_OBJECT
public:
    ClinicalSentMorph(const QString& label, std::function<void()> onPressed, ClinicalIcon icon = ClinicalIcon::none,
                      const QString& sentLabel = QStringLiteral("Requested"), QWidget* parent = nullptr);

    void setOnPressed(std::function<void()> onPressed);
    bool isSent() const { return _sent; }
    int beat() const { return _beat; }
    ClinicalButton* idleButton() const { return _idle; }
    ClinicalButton* sentButton() const { return _sentButton; }
    // The button shown now.
    ClinicalButton* shownButton() const;
    void fire();

private:
    void showState(bool sent);

    std::function<void()> _onPressed;
    ClinicalButton* _idle;
    ClinicalButton* _sentButton;
    QStackedLayout* _stack;
    QGraphicsOpacityEffect* _fade;
    bool _sent = false;
    int _beat = 0;
    QVariantAnimation _dwell;     // runs for one dwell; its end returns to idle
    QVariantAnimation _crossFade; // the shown button fading in
};
