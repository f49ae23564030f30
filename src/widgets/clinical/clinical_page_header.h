#pragma once

#include <QColor>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <optional>

class ClinicalBackControl;
class ClinicalScriptText;

// The page's title block: eyebrow, title, subtitle, status, a leading control (or the back
// control) and header actions, in a row on wide layouts and stacked where the width is
// compact and the text is scaled up.
class ClinicalPageHeader : public QWidget {
    Q_OBJECT
public:
    explicit ClinicalPageHeader(const QString& title, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    const QString& subtitle() const { return _subtitleText; }
    void setEyebrow(const QString& eyebrow);
    void setLeading(QWidget* leading);
    void setStatus(QWidget* status);
    void setActions(const QList<QWidget*>& actions);
    void setAccentColor(std::optional<QColor> color);
    void setShowBackControl(bool show);

    bool isCompact() const { return _compact; }
    bool isStacked() const { return _stacked; }
    // The leading control shown: the caller's, the back control, or null.
    QWidget* leadingShown() const;
    // The header's Tab stops in reading order: leading control, status, actions.
    QList<QWidget*> tabStopsInReadingOrder() const;
    bool showsEyebrow() const;
    bool showsSubtitle() const;
    ClinicalScriptText* titleText() const { return _title; }
    // Leading control above the title (stacked form) rather than beside it.
    bool leadingAbove() const { return _leadingAbove; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void arrange(bool force);

    QString _titleText;
    QString _subtitleText;
    QString _eyebrowText;
    QPointer<QWidget> _leading;
    QPointer<QWidget> _status;
    QList<QPointer<QWidget>> _actions;
    std::optional<QColor> _accent;
    bool _showBack = true;
    bool _compact = false;
    bool _stacked = false;
    bool _leadingAbove = false;
    bool _arranged = false;
    bool _hadBack = false;
    QPointer<ClinicalBackControl> _back;
    ClinicalScriptText* _eyebrow = nullptr;
    ClinicalScriptText* _title = nullptr;
    ClinicalScriptText* _subtitle = nullptr;
    QWidget* _container = nullptr;
};
