#pragma once

#include "widgets/clinical/clinical_sheet_action.h"

#include <QList>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;

// A bottom sheet that lists a few choices and returns the value of the one tapped (none
// when it is closed otherwise).
class ClinicalActionSheet : public QWidget {
    Q_OBJECT
public:
    ClinicalActionSheet(const QString& title, const QString& message, const QList<ClinicalSheetAction>& actions,
                        QWidget* parent = nullptr);

    QList<QAbstractButton*> rows() const { return _rows; }
    QAbstractButton* closeButton() const { return _close; }
    bool showsMessage() const { return _showsMessage; }
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    // The sheet itself is no stop: focus given to it (as it opens) goes on to its first
    // choice, so Enter picks it and Tab moves through the others.
    void focusInEvent(QFocusEvent* event) override;

private:
    QList<QAbstractButton*> _rows;
    QAbstractButton* _close = nullptr;
    QWidget* _header = nullptr;
    QWidget* _list = nullptr;
    bool _showsMessage = false;
};

ClinicalActionSheet* showClinicalActionSheet(QWidget* context, const QString& title, const QString& message,
                                             const QList<ClinicalSheetAction>& actions,
                                             std::function<void(std::optional<QVariant>)> onResult = nullptr);
