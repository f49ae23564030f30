#pragma once

#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_text_role.h"
#include "widgets/clinical/clinical_text_run.h"

#include <QLocale>

// Text that may mix English and Hindi in one line: it is cut into runs of one script, the
// Latin runs keep the caller's style and every Devanagari run is drawn in Noto Sans
// Devanagari with a line height of at least 1.6, no letter spacing, at least regular weight
// and, in a Hindi locale, a slightly larger size.
class ClinicalScriptText : public ClinicalTextLabel {
    Q_OBJECT
public:
    explicit ClinicalScriptText(const QString& text = QString(), ClinicalTextRole role = ClinicalTextRole::body,
                                QWidget* parent = nullptr);

    void setRole(ClinicalTextRole role);
    ClinicalTextRole role() const { return _role; }
    // Replaces the role's default style; the resolver receives the theme.
    void setBaseStyle(StyleResolver style);

    // The script runs of `text` in order; an empty text gives none.
    static QList<ClinicalTextRun> segment(const QString& text);
    static TextStyle resolveStyle(const TextStyle& base, bool compact, bool isDevanagari, const QLocale& locale,
                                  ClinicalTextRole role);
    static QList<TextSpan> spansFor(const TextStyle& base, bool compact, const QLocale& locale, ClinicalTextRole role,
                                    const QString& text);
    static ClinicalTextRamp rampOf(ClinicalTextRole role);
    static TextStyle defaultStyle(const AppTheme& theme, ClinicalTextRole role);
    static QStringList fallbackFamiliesFor(const TextStyle& style);

    static bool isDevanagariCodePoint(char32_t cp);
    static bool isInheritedCodePoint(char32_t cp);

    // Compact: the window this text is shown in is narrower than 600.
    bool isCompact() const;

protected:
    TextStyle baseStyle(const AppTheme& theme) const override;
    QList<TextSpan> spansFor(const AppTheme& theme, const TextStyle& base) const override;
    bool layoutInputsChanged() const override;

private:
    ClinicalTextRole _role;
    bool _hasBaseStyle = false;
    mutable bool _cachedCompact = false;
    mutable QLocale _cachedLocale;
};
