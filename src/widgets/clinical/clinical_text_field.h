#pragma once

#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_text_input.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class AppTheme;
class ClinicalLineEdit;
class ClinicalPlainTextEdit;
class ClinicalTextLabel;
class MotionController;
class QHBoxLayout;
struct TextStyle;

// The one labelled text input: the label above, the field (the theme's input decoration,
// an optional leading icon and trailing component), a help line below, the clinical
// cursor, and, while the field has focus, the focus grade: a prism-coloured outline that
// sweeps in from the left edge on the settle spring and retracts when focus leaves.
// Input rules come from the caller (formatters and validator). Text lives in the field;
// callers read and write it with text() and setText().
class ClinicalTextField : public QWidget {
    Q_OBJECT
public:
    explicit ClinicalTextField(const QString& label, QWidget* parent = nullptr);
    ~ClinicalTextField() override;

    static ClinicalTextField* search(const QString& label, const QString& hintText = QString(),
                                     std::function<void(const QString&)> onChanged = nullptr, bool enabled = true,
                                     QWidget* parent = nullptr);
    static ClinicalTextField* phone(const QString& label, ClinicalValidator validator, const QString& helpText = QString(),
                                    QWidget* parent = nullptr);
    static ClinicalTextField* multiline(const QString& label, int maxLines, int minLines, const QString& hintText = QString(),
                                        QWidget* parent = nullptr);
    static ClinicalTextField* date(const QString& label, std::function<void()> onTap, const QString& hintText = QString(),
                                   QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    QString label() const { return _labelText; }
    void setHintText(const QString& hint);
    void setHelpText(const QString& help);
    void setErrorText(std::optional<QString> error);
    void setIcon(ClinicalIcon icon);
    void setSuffix(QWidget* suffix);
    void setKeyboardType(ClinicalKeyboardType type);
    void setInputFormatters(QList<ClinicalInputFormatter> formatters);
    void setInputAction(ClinicalInputAction action);
    void setLines(int minLines, int maxLines);
    void setReadOnly(bool readOnly);
    void setObscureText(bool obscure);
    void setFieldEnabled(bool enabled);
    void setEnableSuggestions(bool enable);
    void setAutocorrect(bool autocorrect);
    void setOnChanged(std::function<void(const QString&)> onChanged);
    void setOnSubmitted(std::function<void(const QString&)> onSubmitted);
    void setOnTap(std::function<void()> onTap);
    void setValidator(ClinicalValidator validator);

    // Runs the validator and shows its message; true when the text is acceptable.
    bool validate();
    // Validates every field below `form`; true when all are acceptable.
    static bool validateAll(QWidget* form);

    // The error shown under the field now (the validator's, else the caller's).
    std::optional<QString> shownError() const;
    bool isReadOnly() const { return _readOnly; }
    bool isObscured() const { return _obscure; }
    int effectiveMinLines() const;
    int effectiveMaxLines() const;
    bool showsHelp() const;
    QString accessibleLabel() const;
    // The focus grade's progress clamped to 0..1, and whether it is painted now.
    double wipeProgress() const;
    bool showsWipe() const;
    MotionController* wipeController() const { return _wipe; }
    QWidget* editor() const;
    ClinicalLineEdit* lineEditor() const { return _line; }
    ClinicalPlainTextEdit* multilineEditor() const { return _multi; }
    QWidget* fieldBox() const { return _box; }
    QRectF focusGradeRect() const;

    // The caption above a form field: every labelled input of a form (this field, the choice
    // field) draws its label in it, so the labels of one form read alike.
    static TextStyle labelStyle(const AppTheme& theme);

    static constexpr double radius = 12.0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    friend class ClinicalFieldBox;
    void rebuildEditor();
    void applyEditorSettings();
    void applyEditorStyle();
    void onFocusChanged(bool focused);
    void onEdited();
    void refreshTexts();

    QString _labelText;
    QString _hint;
    QString _help;
    std::optional<QString> _error;
    std::optional<QString> _validationError;
    ClinicalIcon _icon = ClinicalIcon::none;
    QPointer<QWidget> _suffix;
    ClinicalKeyboardType _keyboard = ClinicalKeyboardType::text;
    QList<ClinicalInputFormatter> _formatters;
    ClinicalInputAction _action = ClinicalInputAction::unspecified;
    int _minLines = 1;
    int _maxLines = 1;
    bool _readOnly = false;
    bool _obscure = false;
    bool _enabled = true;
    bool _suggestions = true;
    bool _autocorrect = true;
    std::function<void(const QString&)> _onChanged;
    std::function<void(const QString&)> _onSubmitted;
    std::function<void()> _onTap;
    ClinicalValidator _validator;

    ClinicalTextLabel* _label;
    QWidget* _box;
    QHBoxLayout* _boxLayout;
    ClinicalIconView* _iconView;
    ClinicalLineEdit* _line = nullptr;
    ClinicalPlainTextEdit* _multi = nullptr;
    ClinicalTextLabel* _errorLabel;
    ClinicalTextLabel* _helpLabel;
    MotionController* _wipe;
    TextEditingValue _lastValue;
    bool _applyingFormat = false;
    const void* _styledTheme = nullptr;
    quint64 _styledGeneration = ~0ULL;
    // The theme scope whose switches restyle the editor (a palette change does not reach a
    // field below a widget with a palette of its own).
    QPointer<QObject> _followedScope;
    void followThemeScope();
};
