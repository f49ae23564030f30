#pragma once

#include "widgets/clinical/clinical_button_variant.h"
#include "widgets/clinical/clinical_icon.h"

#include <QAbstractButton>
#include <QVariantAnimation>

#include <functional>
#include <memory>
#include <optional>

class ClinicalInkRipple;
class ClinicalSpinner;
struct ButtonStyle;
struct AppTheme;

// The one button of the application's content: four variants, a busy state that says what
// is happening ("Save profile" becomes "Saving profile"), at least 48 high, and one
// accessible button labelled with the text it shows.
class ClinicalButton : public QAbstractButton {
    Q_OBJECT
public:
    ClinicalButton(const QString& label, ClinicalButtonVariant variant = ClinicalButtonVariant::primary,
                   std::function<void()> onPressed = nullptr, QWidget* parent = nullptr);
    ~ClinicalButton() override;

    void setLabel(const QString& label);
    QString label() const { return _label; }
    void setVariant(ClinicalButtonVariant variant);
    ClinicalButtonVariant variant() const { return _variant; }
    void setOnPressed(std::function<void()> onPressed);
    void setBusy(bool busy);
    bool isBusy() const { return _busy; }
    void setIcon(ClinicalIcon icon);
    ClinicalIcon icon() const { return _icon; }
    void setBusyLabel(std::optional<QString> busyLabel);

    // Enabled: an action is given and the button is not busy.
    bool isActionEnabled() const;
    // The text shown now: the label, or the busy text while busy.
    QString shownText() const;
    // True while busy with reduced motion (an hourglass instead of the spinning circle).
    bool showsHourglass() const;

    static QString defaultLoadingLabel(const QString& label);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    Q_INVOKABLE void activate();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ButtonStyle styleFor(const AppTheme& theme) const;
    void refresh();
    void animateOverlay();
    QSizeF contentSize() const;
    struct LabelLayouts;

    QString _label;
    ClinicalButtonVariant _variant;
    std::function<void()> _onPressed;
    bool _busy = false;
    ClinicalIcon _icon = ClinicalIcon::none;
    std::optional<QString> _busyLabel;
    ClinicalSpinner* _spinner;
    ClinicalInkRipple* _ripple;
    QColor _overlayFrom;
    QColor _overlayTo;
    double _overlayT = 1.0;
    QVariantAnimation _overlayAnimation;
    // The label laid out for measuring and for drawing, kept while its text and style stay:
    // every layout pass measures the button and every paint draws it.
    std::unique_ptr<LabelLayouts> _labelLayouts;
};
