#pragma once

#include "models/bill.h"

#include <QWidget>

class ProfessionalBillView;

// The print preview of a saved bill: the receipt view with its "Print / PDF" action.
class BillPreviewPage : public QWidget {
    Q_OBJECT
public:
    explicit BillPreviewPage(const Bill& bill, QWidget* parent = nullptr);
    ProfessionalBillView* billView() const { return _view; }

private:
    ProfessionalBillView* _view;
};
