#pragma once

#include "models/bill.h"
#include "models/doctor_profile.h"

#include <QWidget>
#include <functional>

class ProfessionalBillView;

// The print preview of a saved bill: the receipt view with its "Print / PDF" action.
class BillPreviewPage : public QWidget {
    Q_OBJECT
public:
    // The doctor profile from `profile` (none: the bill's own texts only).
    BillPreviewPage(const Bill& bill, std::function<DoctorProfile()> profile, QWidget* parent = nullptr);
    ProfessionalBillView* billView() const { return _view; }

private:
    ProfessionalBillView* _view;
};
