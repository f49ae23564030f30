#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class ClinicalButton;
class ClinicalCard;
class ClinicalTextLabel;

// The date row of screens where one date drives a whole queue: the chosen date on an
// information card with a button that opens the caller's picker and, optionally, one that
// resets the date. The actions sit beside the date from 560 of content width.
class ClinicalDateControl : public QWidget {
    Q_OBJECT
public:
    ClinicalDateControl(const QString& label, const QString& valueText, const QString& semanticLabel,
                        std::function<void()> onPick, const QString& buttonLabel, QWidget* parent = nullptr);

    void setValueText(const QString& text);
    void setDetail(const QString& detail);
    void setOnReset(std::function<void()> onReset);

    bool showsDetail() const;
    bool actionsBeside() const { return _beside; }
    ClinicalButton* pickButton() const { return _pick; }
    // The labelled node around the pick button: it takes the keyboard focus.
    QWidget* pickAction() const { return _pickAction; }
    ClinicalTextLabel* detailLabel() const { return _detail; }
    ClinicalButton* resetButton() const { return _reset; }
    ClinicalCard* card() const { return _card; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange(bool force);

    QString _semanticLabel;
    QString _fieldLabel;
    std::function<void()> _onPick;
    std::function<void()> _onReset;
    ClinicalCard* _card;
    QWidget* _content;
    QWidget* _identity;
    QWidget* _actions;
    ClinicalTextLabel* _value;
    ClinicalTextLabel* _detail;
    ClinicalButton* _pick;
    QWidget* _pickAction = nullptr;
    QPointer<ClinicalButton> _reset;
    bool _beside = true;
    bool _arranged = false;
};
