#include "widgets/clinical/clinical_sent_morph.h"

#include "theme/app_motion.h"
#include "theme/clinical_haptics.h"
#include "widgets/clinical/clinical_button.h"

#include <QGraphicsOpacityEffect>
#include <QStackedLayout>

ClinicalSentMorph::ClinicalSentMorph(const QString& label, std::function<void()> onPressed, ClinicalIcon icon,
                                     const QString& sentLabel, QWidget* parent)
    : QWidget(parent), _idle(new ClinicalButton(label, ClinicalButtonVariant::primary)),
      _sentButton(new ClinicalButton(sentLabel, ClinicalButtonVariant::secondary)), _stack(new QStackedLayout(this)),
      _fade(nullptr)
{
    _idle->setObjectName(QStringLiteral("sent-morph-idle"));
    _idle->setIcon(icon);
    _sentButton->setIcon(ClinicalIcon::openInNew);
    _stack->setContentsMargins(0, 0, 0, 0);
    _stack->addWidget(_idle);
    _stack->addWidget(_sentButton);
    setFocusProxy(_idle);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setOnPressed(std::move(onPressed));

    _dwell.setStartValue(0.0);
    _dwell.setEndValue(1.0);
    connect(&_dwell, &QVariantAnimation::finished, this, [this] { showState(false); });
    _crossFade.setStartValue(0.0);
    _crossFade.setEndValue(1.0);
    connect(&_crossFade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        if (_fade)
            _fade->setOpacity(v.toDouble());
    });
    connect(&_crossFade, &QVariantAnimation::finished, this, [this] {
        // Leave no effect behind at rest (it would render the button through an offscreen buffer).
        shownButton()->setGraphicsEffect(nullptr);
        _fade = nullptr;
    });
}

void ClinicalSentMorph::setOnPressed(std::function<void()> onPressed)
{
    _onPressed = std::move(onPressed);
    if (_onPressed)
        _idle->setOnPressed([this] { fire(); });
    else
        _idle->setOnPressed(nullptr);
}

ClinicalButton* ClinicalSentMorph::shownButton() const { return _sent ? _sentButton : _idle; }

void ClinicalSentMorph::fire()
{
    if (_sent || !_onPressed)
        return;
    _onPressed();
    ClinicalHaptics::armed();
    if (AppMotion::isReduced(this))
        return;
    ++_beat;
    showState(true);
    _dwell.stop();
    _dwell.setDuration(std::max(1, AppMotion::dwellFor(this)));
    _dwell.start();
}

void ClinicalSentMorph::showState(bool sent)
{
    const bool hadFocus = _idle->hasFocus();
    _sent = sent;
    _stack->setCurrentWidget(shownButton());
    setFocusProxy(shownButton());
    if (!sent && hadFocus)
        _idle->setFocus();
    const int ms = AppMotion::standardFor(this);
    _crossFade.stop();
    _idle->setGraphicsEffect(nullptr);
    _sentButton->setGraphicsEffect(nullptr);
    _fade = nullptr;
    // A button not on screen yet has nothing to fade from.
    if (ms > 0 && isVisible()) {
        _fade = new QGraphicsOpacityEffect(shownButton());
        _fade->setOpacity(0.0);
        shownButton()->setGraphicsEffect(_fade);
        _crossFade.setDuration(ms);
        _crossFade.start();
    }
}
