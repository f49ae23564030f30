#pragma once

#include "screens/patients/patient_form_screen.h"

#include <QList>

class ClinicalProgress;
class ClinicalTextLabel;
class QHBoxLayout;

// The full-page form on which the front desk creates one patient: the shared sections, the
// profile photo, and clinical document images (read by the program's text recognition) that
// are filed for the patient once it exists. "Save patient" creates the patient through the
// patient store, then files the photo and the documents; a failed attachment does not undo
// the registration.
class PatientRegistrationScreen : public PatientFormScreen {
    Q_OBJECT
public:
    explicit PatientRegistrationScreen(PatientScreensEnvironment env, QWidget* parent = nullptr);

    struct PreparedDocument {
        QByteArray bytes;
        QString recognizedText;
    };
    const QList<PreparedDocument>& preparedDocuments() const { return _documents; }
    ClinicalButton* addDocumentsButton() const { return _addDocuments; }

    // Reads, compresses and recognises the images, within the limits below.
    void addDocumentFiles(const QStringList& paths);
    void save() override;

    static constexpr int kMaxDocuments = 100;
    static constexpr qint64 kMaxDocumentBytes = 16 * 1024 * 1024;
    static QString documentCapacityMessage(const QList<int>& positions, int count);

Q_SIGNALS:
    // A registration ended: the patient was created (with the failures of its attachments).
    void registered(const QString& patientNumber);

private:
    void pickDocuments();
    void refreshDocuments();
    // The prescription editor for the saved patient (the document sheet's entry).
    void openDigitalPrescription();

    QList<PreparedDocument> _documents;
    QString _savedNumber;  // the chart number of the patient this form saved
    ClinicalTextLabel* _documentCount = nullptr;
    QWidget* _thumbnails = nullptr;
    QHBoxLayout* _thumbnailRow = nullptr;
    ClinicalProgress* _documentProgress = nullptr;
    ClinicalButton* _addDocuments = nullptr;
};
