#pragma once

#include "theme/app_theme.h"
#include "widgets/clinical/clinical_text_layout.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

// A text widget of the design system: its style comes from the theme through a resolver
// (so a theme change recolours it), lines take the style's line height, it wraps with
// height-for-width, and it can be limited to a number of lines with clipping or an
// ellipsis. Components build every text they show from it.
class ClinicalTextLabel : public QWidget {
    Q_OBJECT
public:
    using StyleResolver = std::function<TextStyle(const AppTheme&)>;
    using Overflow = ClinicalTextLayout::Overflow;

    explicit ClinicalTextLabel(QWidget* parent = nullptr);
    ClinicalTextLabel(const QString& text, StyleResolver style, QWidget* parent = nullptr);
    ~ClinicalTextLabel() override;

    void setText(const QString& text);
    QString text() const { return _text; }
    void setStyleResolver(StyleResolver style);
    void setMaxLines(std::optional<int> lines);
    void setOverflow(Overflow overflow);
    void setAlignment(Qt::Alignment alignment);
    void setWrap(bool wrap);
    // A shrinkable label may be narrower than its text (clipped or elided).
    void setShrinkable(bool shrinkable);
    void setSelectable(bool selectable);
    bool isSelectable() const { return _selectable; }
    // Text hidden from assistive technology (the containing control speaks for it).
    void setHiddenFromAccessibility(bool hidden);

    // The style the text is drawn in, from the theme above this widget.
    TextStyle resolvedStyle() const;
    int lineCount() const;
    QString selectedText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return _wrap; }
    int heightForWidth(int width) const override;

protected:
    // The base style before colour defaults: the resolver's, else body medium.
    virtual TextStyle baseStyle(const AppTheme& theme) const;
    virtual QList<TextSpan> spansFor(const AppTheme& theme, const TextStyle& base) const;
    // A subclass whose spans depend on more than the theme (the window's width, the
    // locale) says here whether that input changed since the cached layout.
    virtual bool layoutInputsChanged() const { return false; }
    void invalidateLayout();

    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    ClinicalTextLayout& cachedLayout() const;
    void copySelection() const;

    QString _text;
    StyleResolver _style;
    std::optional<int> _maxLines;
    Overflow _overflow = Overflow::clip;
    Qt::Alignment _alignment = Qt::AlignLeft;
    bool _wrap = true;
    bool _shrinkable = true;
    bool _selectable = false;
    int _selAnchor = -1;
    int _selCursor = -1;
    mutable std::unique_ptr<ClinicalTextLayout> _layout;
    mutable const AppTheme* _layoutTheme = nullptr;
    mutable quint64 _layoutGeneration = 0;
};
