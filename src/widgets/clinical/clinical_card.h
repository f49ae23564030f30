#pragma once

#include "widgets/clinical/clinical_card_tone.h"

#include <QList>
#include <QMargins>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

class QGraphicsEffect;

class ClinicalIconView;
class ClinicalInkRipple;
class ClinicalTextLabel;
class MotionController;
class QGraphicsDropShadowEffect;
class QVBoxLayout;

// The rounded surface that holds almost every block of content: a tone with ground, border
// and tone line, an optional selected look, an optional tap action (then it glows under the
// mouse and shows the prism rim), and always the faint two-coloured facet rim.
class ClinicalCard : public QWidget {
    Q_OBJECT
public:
    explicit ClinicalCard(QWidget* child = nullptr, QWidget* parent = nullptr);
    // A card that places and paints its own content: no layout, so no child, padding or tone
    // line (a card in a long list then costs its list's layout one item, not three layouts).
    struct SelfLaidOut {};
    ClinicalCard(SelfLaidOut, QWidget* parent);

    void setChild(QWidget* child);
    QWidget* child() const { return _child; }
    void setPadding(const QMargins& padding);
    void setTone(ClinicalCardTone tone);
    ClinicalCardTone tone() const { return _tone; }
    void setTitle(const QString& title);
    void setSelected(bool selected);
    bool isSelected() const { return _selected; }
    void setOnTap(std::function<void()> onTap);
    bool isInteractive() const { return static_cast<bool>(_onTap); }
    void setSemanticLabel(const QString& label);
    void setExpandChild(bool expand);

    // The tone line's text as shown ("" on a neutral card, which shows none).
    QString toneLineText() const;
    bool showsToneLine() const;
    // The border as currently drawn (it animates over 200 ms between states).
    QColor borderColor() const;
    double borderWidth() const;
    QColor groundColor() const;
    // The caustic hover's value clamped to 0..1 (0 at rest, 1 under the mouse).
    double hoverValue() const;
    double prismOpacity() const;

    Q_INVOKABLE void activate();

    static constexpr double radius = 18.0;
    static constexpr int borderAnimationMs = 200;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // The border is kept as the state it shows (selected, tone) and coloured from the
    // palette in force when it is drawn, so a theme change recolours it at once.
    struct BorderState {
        bool selected = false;
        ClinicalCardTone tone = ClinicalCardTone::neutral;
    };
    struct Border {
        QColor color;
        double width = 1.0;
    };
    Border borderFor(const BorderState& state) const;
    void rebuildToneLine();
    void updateBorder(bool animate);
    void updateHoverShadow();
    void updateSemantics();

    void init(QWidget* child);

    QVBoxLayout* _layout = nullptr;
    QVBoxLayout* _slot = nullptr;
    QWidget* _toneLine = nullptr;
    ClinicalIconView* _toneIcon = nullptr;
    ClinicalTextLabel* _toneLabel = nullptr;
    QPointer<QWidget> _child;
    ClinicalCardTone _tone = ClinicalCardTone::neutral;
    QString _title;
    bool _selected = false;
    bool _expandChild = false;
    bool _pressed = false;
    std::function<void()> _onTap;
    QString _semanticLabel;
    BorderState _borderFrom;
    BorderState _borderTo;
    double _borderT = 1.0;
    QVariantAnimation _borderAnimation;
    MotionController* _caustic = nullptr;
    QGraphicsDropShadowEffect* _glow = nullptr;
    // The effects inside the card (a status chip's glow) held off while the hover glow is on:
    // the toolkit does not draw the children of an effect nested in another.
    QList<QPointer<QGraphicsEffect>> _heldEffects;
    void holdInnerEffects(bool hold);
    ClinicalInkRipple* _ripple;
};
