#pragma once

#include "runtime/json_value.h"
#include "screens/prescriptions/prescription_screens_environment.h"

#include <QPointer>
#include <QWidget>

class ClinicalButton;
class ClinicalCard;

// One stored digital prescription shown as a sheet of paper, printed through the print
// dialog with its preview ("Print / PDF") or saved as an A4 PDF ("Share"). Both hand on the PDF
// the prescription was issued with (PrescriptionFiling), which names the doctor who issued it.
// A prescription without a filed copy gets one at its first print or share, made from the
// doctor profile of that moment, and only when the profile holds the doctor's name and
// registration number; from then on that copy is the one handed on.
class DigitalPrescriptionViewer : public QWidget {
    Q_OBJECT
public:
    DigitalPrescriptionViewer(PrescriptionScreensEnvironment env, JsonObject prescription, QString documentId = QString(),
                              QWidget* parent = nullptr);

    const JsonObject& prescription() const { return _prescription; }
    void print();
    void share();

Q_SIGNALS:
    // After a PDF was handed on (printed or saved) or the action ended without one.
    void pdfFinished(bool produced);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void generatePdf(bool share);
    void handOn(bool share, const QString& name, const QByteArray& pdf);
    QWidget* buildSheet();

    PrescriptionScreensEnvironment _env;
    JsonObject _prescription;
    QString _documentId;
    QPointer<ClinicalCard> _sheet;
};
