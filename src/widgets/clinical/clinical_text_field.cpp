/*
 * Builds a labelled text input around an inner editor, which is either a one-line or a multi-line
 * widget, and paints the box around it. Setters store their value in the field and then push it to
 * the current editor, because rebuildEditor() can replace that editor when the line count or
 * obscuring changes; only the text itself lives in the editor. Focus, taps and keys reach the
 * field through an event filter on the editor. Typed edits run through onEdited(), which applies
 * the formatters before telling the caller. Errors, the focus animation and the theme decide what
 * the box paints.
 */
#include "widgets/clinical/clinical_text_field.h"

#include "widgets/clinical/clinical_focus_ring.h"
#include "runtime/text_utils.h"
#include "theme/app_motion.h"
#include "theme/app_theme.h"
#include "theme/app_theme_scope.h"
#include "theme/clinical_prism.h"
#include "theme/motion_controller.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_plain_text_edit.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

// The field's box: the input decoration of the theme and the focus grade over it.
class ClinicalFieldBox : public QWidget {
public:
    explicit ClinicalFieldBox(ClinicalTextField* field) : QWidget(field), _field(field)
    {
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = AppTheme::of(this);
        const InputDecorationTheme& in = theme.input;
        const bool focused = _field->editor() && _field->editor()->hasFocus();
        const bool error = _field->shownError().has_value();
        // One side is picked by rank: disabled wins over an error, and an error wins over plain
        // focus. A disabled field with an error therefore still draws the disabled side, while a
        // focused one with an error draws focusedErrorSide.
        BorderSide side = in.enabledSide;
        if (!_field->_enabled)
            side = in.disabledSide;
        else if (error)
            side = focused ? in.focusedErrorSide : in.errorSide;
        else if (focused)
            side = in.focusedSide;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect());
        QPainterPath shape;
        shape.addRoundedRect(r, ClinicalTextField::radius, ClinicalTextField::radius);
        p.fillPath(shape, in.fill);
        // A pen is centred on its path, so the path moves in by half the stroke to keep the whole
        // border inside the widget. A side 2 wide gives an inset of 1 and a corner radius of 12 -
        // 1 = 11, which keeps the outer edge on the filled shape.
        const double inset = side.width / 2;
        p.setPen(QPen(side.color, side.width));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r.adjusted(inset, inset, -inset, -inset), ClinicalTextField::radius - inset,
                          ClinicalTextField::radius - inset);
        if (_field->showsWipe()) {
            const double progress = _field->wipeProgress();
            const QRectF g = _field->focusGradeRect();
            // The outline is drawn whole and revealed by the clip, so its gradient and corners
            // stay in place while it sweeps. In a box 200 wide, progress 0.25 shows the leftmost
            // 50 pixels.
            p.setClipRect(QRectF(r.left(), r.top(), r.width() * progress, r.height()));
            p.setPen(QPen(QBrush(ClinicalPrism::diagonal(ClinicalPrism::focusGradeStopsOf(this), g)), 1.6));
            p.drawRoundedRect(g, ClinicalTextField::radius, ClinicalTextField::radius);
            p.setClipping(false);
        }
        // Painted last and outside the clip, so the ring is complete from the first focused frame
        // however far the sweep has come.
        if (focused)
            ClinicalFocusRing::paint(&p, shape, theme.colors);
    }

private:
    // Not owned: the field is the box's parent and deletes it.
    ClinicalTextField* _field;
};

ClinicalTextField::ClinicalTextField(const QString& label, QWidget* parent) : QWidget(parent), _labelText(label)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _label = new ClinicalTextLabel(label, &ClinicalTextField::labelStyle, this);
    // The editor carries the same words as its accessible name, so announcing the visible label as
    // well would repeat them.
    _label->setHiddenFromAccessibility(true);
    column->addWidget(_label);
    column->addSpacing(8);

    _box = new ClinicalFieldBox(this);
    _boxLayout = new QHBoxLayout(_box);
    _boxLayout->setContentsMargins(12, 15, 12, 15);
    _boxLayout->setSpacing(12);
    _iconView = new ClinicalIconView(ClinicalIcon::none, 22, [](const ClinicalColors& c) { return c.inkMuted; }, _box);
    _iconView->hide();
    // The icon view holds index 0 of the row even while hidden; rebuildEditor() relies on that
    // when it inserts the editor at index 1.
    _boxLayout->addWidget(_iconView, 0, Qt::AlignVCenter);
    column->addWidget(_box);

    _errorLabel = new ClinicalTextLabel(QString(), [](const AppTheme& t) { return t.input.errorStyle; }, this);
    _errorLabel->setContentsMargins(16, 4, 16, 0);
    _errorLabel->hide();
    column->addWidget(_errorLabel);
    _helpLabel = new ClinicalTextLabel(QString(), [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkMuted); }, this);
    _helpLabel->hide();
    auto* helpRow = new QHBoxLayout();
    helpRow->setContentsMargins(12, 8, 12, 0);
    helpRow->addWidget(_helpLabel);
    column->addLayout(helpRow);

    _wipe = new MotionController(this);
    // Each step of the animation repaints the box only; nothing is laid out again.
    connect(_wipe, &MotionController::valueChanged, _box, [this] { _box->update(); });
    // Needs the box, its layout and the labels made above. Both editor pointers are still null
    // here, so the first call creates a one-line editor with empty text.
    rebuildEditor();
    refreshTexts();
}

ClinicalTextField::~ClinicalTextField() = default;

TextStyle ClinicalTextField::labelStyle(const AppTheme& theme)
{
    return theme.textTheme.labelMedium.withColor(theme.colors.inkMuted);
}

ClinicalTextField* ClinicalTextField::search(const QString& label, const QString& hintText,
                                             std::function<void(const QString&)> onChanged, bool enabled, QWidget* parent)
{
    auto* f = new ClinicalTextField(label, parent);
    f->setIcon(ClinicalIcon::search);
    f->setInputAction(ClinicalInputAction::search);
    f->setHintText(hintText);
    f->setOnChanged(std::move(onChanged));
    f->setFieldEnabled(enabled);
    return f;
}

ClinicalTextField* ClinicalTextField::phone(const QString& label, ClinicalValidator validator, const QString& helpText,
                                            QWidget* parent)
{
    auto* f = new ClinicalTextField(label, parent);
    f->setIcon(ClinicalIcon::phone);
    f->setKeyboardType(ClinicalKeyboardType::phone);
    f->setInputAction(ClinicalInputAction::next);
    f->setValidator(std::move(validator));
    f->setHelpText(helpText);
    return f;
}

ClinicalTextField* ClinicalTextField::multiline(const QString& label, int maxLines, int minLines, const QString& hintText,
                                                QWidget* parent)
{
    auto* f = new ClinicalTextField(label, parent);
    f->setKeyboardType(ClinicalKeyboardType::multiline);
    f->setLines(minLines, maxLines);
    f->setHintText(hintText);
    return f;
}

ClinicalTextField* ClinicalTextField::date(const QString& label, std::function<void()> onTap, const QString& hintText,
                                           QWidget* parent)
{
    auto* f = new ClinicalTextField(label, parent);
    // Read-only stops typing but leaves the editor focusable, so eventFilter() can turn a click,
    // Return, Enter or Space into onTap.
    f->setReadOnly(true);
    f->setIcon(ClinicalIcon::calendarToday);
    // Made without a parent; setSuffix() puts it under the box, which then owns it.
    auto* suffix = new ClinicalIconView(ClinicalIcon::expandMore, 22, [](const ClinicalColors& c) { return c.inkMuted; });
    f->setSuffix(suffix);
    f->setOnTap(std::move(onTap));
    f->setHintText(hintText);
    return f;
}

QWidget* ClinicalTextField::editor() const
{
    if (_multi)
        return _multi;
    return _line;
}

int ClinicalTextField::effectiveMinLines() const
{
    // An obscured field counts as one line whatever setLines() asked for. The stored range is left
    // alone, so a field set to 3..6 lines returns to it when obscuring is turned off.
    return _obscure ? 1 : _minLines;
}

int ClinicalTextField::effectiveMaxLines() const
{
    return _obscure ? 1 : _maxLines;
}

QString ClinicalTextField::text() const
{
    if (_multi)
        return _multi->toPlainText();
    return _line ? _line->text() : QString();
}

void ClinicalTextField::setText(const QString& text)
{
    // QPlainTextEdit emits textChanged for a programmatic change too, so without this flag
    // setText() would reach onEdited() and call the caller's onChanged. The text set here also
    // bypasses the formatters and leaves an earlier validation message in place.
    _applyingFormat = true;
    if (_multi)
        _multi->setPlainText(text);
    else if (_line)
        _line->setText(text);
    _applyingFormat = false;
    // Formatters compare the next edit with this value, so it has to follow programmatic text as
    // well. The cursor is taken to be at the end.
    _lastValue = TextEditingValue{text, static_cast<int>(text.size())};
}

void ClinicalTextField::setHintText(const QString& hint)
{
    _hint = hint;
    applyEditorSettings();
}

void ClinicalTextField::setHelpText(const QString& help)
{
    _help = help;
    refreshTexts();
}

void ClinicalTextField::setErrorText(std::optional<QString> error)
{
    _error = std::move(error);
    refreshTexts();
}

void ClinicalTextField::setIcon(ClinicalIcon icon)
{
    _icon = icon;
    _iconView->setIcon(icon);
    _iconView->setVisible(icon != ClinicalIcon::none);
    // Both horizontal margins depend on both the icon and the suffix, so setSuffix() repeats this
    // calculation; change the two together. A side with a component gets 12, a bare side 16.
    _boxLayout->setContentsMargins(icon != ClinicalIcon::none ? 12 : 16, 15, _suffix ? 12 : 16, 15);
}

void ClinicalTextField::setSuffix(QWidget* suffix)
{
    // Replaced later rather than at once, so a suffix may be swapped from inside its own signal
    // handler. The field owns whatever suffix it is given.
    if (_suffix)
        _suffix->deleteLater();
    _suffix = suffix;
    if (suffix) {
        suffix->setParent(_box);
        _boxLayout->addWidget(suffix, 0, Qt::AlignVCenter);
        suffix->show();
    }
    _boxLayout->setContentsMargins(_icon != ClinicalIcon::none ? 12 : 16, 15, _suffix ? 12 : 16, 15);
}

void ClinicalTextField::setKeyboardType(ClinicalKeyboardType type)
{
    _keyboard = type;
    applyEditorSettings();
}

void ClinicalTextField::setInputFormatters(QList<ClinicalInputFormatter> formatters)
{
    _formatters = std::move(formatters);
}

void ClinicalTextField::setInputAction(ClinicalInputAction action)
{
    _action = action;
}

void ClinicalTextField::setLines(int minLines, int maxLines)
{
    // Keeps 1 <= min <= max: setLines(0, 0) gives 1..1 and setLines(4, 2) gives 4..4. Moving
    // between one line and several replaces the editor, so a pointer taken from editor() must not
    // be kept across this call.
    _minLines = std::max(1, minLines);
    _maxLines = std::max(_minLines, maxLines);
    rebuildEditor();
}

void ClinicalTextField::setReadOnly(bool readOnly)
{
    _readOnly = readOnly;
    applyEditorSettings();
    refreshTexts();
}

void ClinicalTextField::setObscureText(bool obscure)
{
    _obscure = obscure;
    rebuildEditor();
}

void ClinicalTextField::setFieldEnabled(bool enabled)
{
    _enabled = enabled;
    applyEditorSettings();
    _box->update();
}

void ClinicalTextField::setEnableSuggestions(bool enable)
{
    _suggestions = enable;
    applyEditorSettings();
}

void ClinicalTextField::setAutocorrect(bool autocorrect)
{
    _autocorrect = autocorrect;
    applyEditorSettings();
}

void ClinicalTextField::setOnChanged(std::function<void(const QString&)> onChanged)
{
    _onChanged = std::move(onChanged);
}

void ClinicalTextField::setOnSubmitted(std::function<void(const QString&)> onSubmitted)
{
    _onSubmitted = std::move(onSubmitted);
}

void ClinicalTextField::setOnTap(std::function<void()> onTap)
{
    _onTap = std::move(onTap);
}

void ClinicalTextField::setValidator(ClinicalValidator validator)
{
    _validator = std::move(validator);
}

bool ClinicalTextField::validate()
{
    // This is the only place the validator's message is set or cleared; typing does not remove it.
    // With no validator the field always passes, even while an error from setErrorText() is shown.
    _validationError = _validator ? _validator(text()) : std::nullopt;
    refreshTexts();
    return !_validationError.has_value();
}

bool ClinicalTextField::validateAll(QWidget* form)
{
    bool ok = true;
    // Does not stop at the first failure, so each invalid field shows its message at once. The
    // search goes through all descendants but not `form` itself, and a form without fields passes.
    for (ClinicalTextField* f : form->findChildren<ClinicalTextField*>()) {
        if (!f->validate())
            ok = false;
    }
    return ok;
}

std::optional<QString> ClinicalTextField::shownError() const
{
    // An error counts as present even when its string is empty: the box then takes the error side
    // and the focus sweep is suppressed.
    if (_validationError)
        return _validationError;
    return _error;
}

bool ClinicalTextField::showsHelp() const
{
    return !TextUtils::trim(_help).isEmpty();
}

QString ClinicalTextField::accessibleLabel() const
{
    return _readOnly ? _labelText + QStringLiteral(", read only") : _labelText;
}

double ClinicalTextField::wipeProgress() const
{
    // The raw value may leave 0..1 while the animation settles; unclamped, it would give the clip
    // in the box's paintEvent() a wrong width.
    return std::clamp(_wipe->value(), 0.0, 1.0);
}

bool ClinicalTextField::showsWipe() const
{
    return wipeProgress() > 0 && !shownError().has_value();
}

QRectF ClinicalTextField::focusGradeRect() const
{
    // 0.8 is half of the 1.6 pen used for the outline, so the stroke stays inside the box. Change
    // both together.
    return QRectF(_box->rect()).adjusted(0.8, 0.8, -0.8, -0.8);
}

void ClinicalTextField::rebuildEditor()
{
    // Read before the old editor is deleted, since the text is held nowhere else in usable form
    // for this step.
    const QString keep = text();
    const bool multi = effectiveMaxLines() > 1;
    // The editor already has the right kind, so it is kept with its focus and cursor; only the
    // line range and settings are refreshed. Going from 3 to 5 lines ends here, while going from 1
    // to 3 continues below.
    if ((multi && _multi) || (!multi && _line)) {
        if (_multi)
            _multi->setLineRange(effectiveMinLines(), effectiveMaxLines());
        applyEditorSettings();
        return;
    }
    delete _line;
    delete _multi;
    // Exactly one of the two pointers is set once this method returns; text(), editor() and
    // onEdited() choose their path by which one it is.
    _line = nullptr;
    _multi = nullptr;
    QWidget* editor;
    if (multi) {
        _multi = new ClinicalPlainTextEdit(_box);
        _multi->setLineRange(effectiveMinLines(), effectiveMaxLines());
        connect(_multi, &QPlainTextEdit::textChanged, this, [this] { onEdited(); });
        editor = _multi;
        // Mouse events of a QPlainTextEdit go to its viewport, so a filter on the editor alone
        // would miss taps.
        _multi->viewport()->installEventFilter(this);
    } else {
        _line = new ClinicalLineEdit(_box);
        // textEdited fires for user edits only, not for setText(), unlike the textChanged signal
        // used for the multi-line editor.
        connect(_line, &QLineEdit::textEdited, this, [this] { onEdited(); });
        connect(_line, &QLineEdit::returnPressed, this, [this] {
            if (_onSubmitted)
                _onSubmitted(text());
            if (_action == ClinicalInputAction::next) {
                // Sends the editor a Tab press so that Return moves on by the same route as the
                // Tab key, including any handling of Tab by a parent widget. sendEvent() delivers
                // it before returning, so the event can live on the stack.
                QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
                QCoreApplication::sendEvent(_line, &tab);
            }
        });
        editor = _line;
    }
    editor->installEventFilter(this);
    // Focus given to the field or to its box lands in the editor. Both proxies must be renewed for
    // each new editor.
    _box->setFocusProxy(editor);
    setFocusProxy(editor);
    // Index 1 lies between the icon and the suffix, so a replaced editor returns to its place even
    // when a suffix is already in the row. The stretch of 1 gives it the spare width.
    _boxLayout->insertWidget(1, editor, 1);
    editor->show();
    setText(keep);
    applyEditorSettings();
    applyEditorStyle();
}

void ClinicalTextField::applyEditorSettings()
{
    Qt::InputMethodHints hints = Qt::ImhSensitiveData; // no personalised learning
    switch (_keyboard) {
    case ClinicalKeyboardType::number:
        hints |= Qt::ImhFormattedNumbersOnly;
        break;
    case ClinicalKeyboardType::phone:
        hints |= Qt::ImhDialableCharactersOnly;
        break;
    case ClinicalKeyboardType::email:
        hints |= Qt::ImhEmailCharactersOnly;
        break;
    case ClinicalKeyboardType::url:
        hints |= Qt::ImhUrlCharactersOnly;
        break;
    case ClinicalKeyboardType::datetime:
        hints |= Qt::ImhDate;
        break;
    case ClinicalKeyboardType::text:
    case ClinicalKeyboardType::multiline:
        break;
    }
    if (!_suggestions)
        hints |= Qt::ImhNoPredictiveText;
    // Turning autocorrect off also turns predictive text off, even when suggestions are enabled.
    if (!_autocorrect)
        hints |= Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText;
    if (_line) {
        _line->setReadOnly(_readOnly);
        _line->setEnabled(_enabled);
        _line->setPlaceholderText(_hint);
        _line->setEchoMode(_obscure ? QLineEdit::Password : QLineEdit::Normal);
        // Obscuring is handled for the one-line editor alone, because an obscured field has one
        // effective line and so never uses the multi-line one.
        _line->setInputMethodHints(hints | (_obscure ? Qt::ImhHiddenText : Qt::ImhNone));
        _line->setAccessibleName(accessibleLabel());
    }
    if (_multi) {
        _multi->setReadOnly(_readOnly);
        _multi->setEnabled(_enabled);
        _multi->setPlaceholderText(_hint);
        _multi->setInputMethodHints(hints);
        _multi->setAccessibleName(accessibleLabel());
    }
    ClinicalAccessibility::mark(this, QAccessible::Grouping, accessibleLabel(), false);
}

void ClinicalTextField::applyEditorStyle()
{
    QWidget* e = editor();
    if (!e)
        return;
    const AppTheme& theme = AppTheme::of(this);
    // Skips the costly restyling when nothing changed. The pointer catches another theme, the
    // generation a theme switch, and the property, which sits on the editor, a newly built editor
    // that has no style yet.
    if (_styledTheme == &theme && _styledGeneration == AppThemeScope::generation() && e->property("_halvyra_styled").toBool())
        return;
    _styledTheme = &theme;
    _styledGeneration = AppThemeScope::generation();
    e->setProperty("_halvyra_styled", true);
    const TextStyle s = theme.textTheme.bodyLarge;
    const auto css = [](const QColor& c) {
        return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
    };
    e->setStyleSheet(QStringLiteral("#clinicalTextFieldEditor { border: none; background: transparent; padding: 0px; margin: 0px;"
                                    " color: %1; selection-background-color: %2; selection-color: %1; }")
                         .arg(css(theme.colors.ink), css(theme.selectionColor)));
    e->setFont(s.font());
    // The placeholder colour is set through the palette because the sheet above names only the
    // text and selection colours.
    QPalette pal = e->palette();
    pal.setColor(QPalette::PlaceholderText, theme.colors.inkSubtle);
    pal.setColor(QPalette::Text, theme.colors.ink);
    e->setPalette(pal);
}

void ClinicalTextField::refreshTexts()
{
    const std::optional<QString> error = shownError();
    _errorLabel->setText(error.value_or(QString()));
    _errorLabel->setVisible(error.has_value());
    _helpLabel->setText(_help);
    _helpLabel->setVisible(showsHelp());
    // The editor's accessible name depends on the read-only state, and the box must be repainted
    // because an error changes its border and hides the sweep.
    applyEditorSettings();
    _box->update();
}

void ClinicalTextField::onFocusChanged(bool focused)
{
    // The sweep takes time, but the border side and the focus ring depend on hasFocus() directly,
    // so a repaint is also asked for at once.
    AppMotion::settle(_wipe, this, focused ? 1.0 : 0.0);
    _box->update();
}

void ClinicalTextField::onEdited()
{
    // Set while setText() or the rewrite below changes the editor, so that those changes are not
    // treated as user edits.
    if (_applyingFormat)
        return;
    if (_line && !_formatters.isEmpty()) {
        // Formatters form a chain: each sees the same value from before the edit and the result of
        // the formatter ahead of it. If typing turns "12" into "123" and a formatter returns
        // "12/3" with cursor 4, the editor is rewritten and onChanged receives "12/3".
        TextEditingValue next{_line->text(), _line->cursorPosition()};
        for (const ClinicalInputFormatter& f : _formatters)
            next = f(_lastValue, next);
        if (next.text != _line->text()) {
            _applyingFormat = true;
            _line->setText(next.text);
            // QLineEdit::setText() moves the cursor to the end, so the formatter's position is put
            // back, clamped because it may lie outside the new text.
            _line->setCursorPosition(std::clamp(next.cursor, 0, static_cast<int>(next.text.size())));
            _applyingFormat = false;
        }
        _lastValue = next;
    } else {
        _lastValue = TextEditingValue{text(), 0};
    }
    if (_onChanged)
        _onChanged(text());
}

bool ClinicalTextField::eventFilter(QObject* watched, QEvent* event)
{
    QWidget* e = editor();
    const bool onEditor = watched == e || (_multi && watched == _multi->viewport());
    if (onEditor) {
        switch (event->type()) {
        case QEvent::FocusIn:
            onFocusChanged(true);
            break;
        case QEvent::FocusOut:
            onFocusChanged(false);
            break;
        case QEvent::MouseButtonRelease:
            // The release is not consumed: the editor still handles the click after the callback
            // has run.
            if (_onTap && _enabled)
                _onTap();
            break;
        case QEvent::KeyPress: {
            auto* key = static_cast<QKeyEvent*>(event);
            // A read-only field opens its picker from the keyboard too.
            if (_readOnly && _onTap && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space)) {
                _onTap();
                // Consumed, so Return does not also reach the line editor and trigger its
                // returnPressed handling.
                return true;
            }
            break;
        }
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ClinicalTextField::followThemeScope()
{
    const AppThemeScope* scope = nullptr;
    // Walks up from the field itself and stops at the nearest widget with a scope; without one,
    // scope stays null.
    for (const QWidget* w = this; w && !scope; w = w->parentWidget())
        scope = AppThemeScope::attachedTo(w);
    // Runs on each show, so this check prevents a second connection to the same scope. The
    // QPointer turns null if the scope is destroyed.
    if (scope == _followedScope.data())
        return;
    if (_followedScope)
        disconnect(_followedScope.data(), nullptr, this, nullptr);
    _followedScope = const_cast<AppThemeScope*>(scope);
    if (scope)
        connect(scope, &AppThemeScope::themeChanged, this, &ClinicalTextField::applyEditorStyle);
}

void ClinicalTextField::showEvent(QShowEvent* event)
{
    // The field may have been built before it was placed under its theme.
    followThemeScope();
    applyEditorStyle();
    QWidget::showEvent(event);
}

void ClinicalTextField::changeEvent(QEvent* event)
{
    // The editor's own sheet carries the ink of the theme it was styled with; a theme switch
    // under a scope arrives through themeChanged, a bare palette change here.
    if (event->type() == QEvent::PaletteChange)
        applyEditorStyle();
    QWidget::changeEvent(event);
}
