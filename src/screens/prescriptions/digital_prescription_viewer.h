#pragma once

#include "runtime/json_value.h"
#include "screens/prescriptions/prescription_screens_environment.h"

#include <QWidget>

class ClinicalButton;

// One stored digital prescription shown as a sheet of paper, printed through the print
// dialog with its preview ("Print / PDF") or saved as an A4 PDF ("Share"). The PDF carries the
// doctor's and the clinic's details from the doctor profile and is made only when the profile
// holds the doctor's name and registration number. The viewer writes nothing.
class DigitalPrescriptionViewer : public QWidget {
    Q_OBJECT
public:
    DigitalPrescriptionViewer(PrescriptionScreensEnvironment env, JsonObject prescription, QWidget* parent = nullptr);

    const JsonObject& prescription() const { return _prescription; }
    void print();
    void share();

Q_SIGNALS:
    // After a PDF was handed on (printed or saved) or the action ended without one.
    void pdfFinished(bool produced);

private:
    void generatePdf(bool share);
    QWidget* buildSheet();

    PrescriptionScreensEnvironment _env;
    JsonObject _prescription;
};
