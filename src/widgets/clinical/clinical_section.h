#pragma once

#include <QMargins>
#include <QPointer>
#include <QWidget>

class ClinicalTextLabel;
class QBoxLayout;
class QVBoxLayout;

// A titled group of content with an optional control beside its heading (under it below
// 600 of width).
class ClinicalSection : public QWidget {
    Q_OBJECT
public:
    ClinicalSection(const QString& title, QWidget* child = nullptr, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setDescription(const QString& description);
    QString description() const;
    void setChild(QWidget* child);
    void setTrailing(QWidget* trailing);
    void setPadding(const QMargins& padding);

    // Whether the trailing control stands beside the heading (wide) or under it.
    bool trailingBeside() const { return _beside; }
    bool showsDescription() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange();

    QVBoxLayout* _outer;
    QWidget* _headingBlock;
    ClinicalTextLabel* _title;
    ClinicalTextLabel* _description;
    QWidget* _headerRow;
    QPointer<QWidget> _trailing;
    QPointer<QWidget> _child;
    bool _beside = true;
    bool _arranged = false;
};
