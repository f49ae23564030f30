#pragma once

#include <QAbstractButton>

// A checkable row of the design system: a title with an optional muted subtitle below it and
// the control itself, a check box before the texts or a switch after them. The whole row is
// the tap target (at least 48 high); Space and Enter toggle it; the title is its accessible
// name and the subtitle its description.
class ClinicalToggleTile : public QAbstractButton {
    Q_OBJECT
public:
    enum class Kind { checkbox, switchControl };

    ClinicalToggleTile(Kind kind, const QString& title, const QString& subtitle = {}, QWidget* parent = nullptr);

    Kind kind() const { return _kind; }
    QString subtitle() const { return _subtitle; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The width of the texts in a row `width` wide.
    int textWidth(int width) const;

    Kind _kind;
    QString _subtitle;
};
