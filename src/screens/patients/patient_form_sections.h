#pragma once

#include "screens/patients/patient_form_rules.h"

#include <QHash>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

class ClinicalButton;
class ClinicalChoiceChip;
class ClinicalChoiceField;
class ClinicalTextField;
class Clock;
struct PincodePlace;

// The sections the registration and edit forms share, in screen order: "Identity",
// "Contact", "Demographics", "Address" and "Clinical information", each a titled card whose
// fields stand in two columns from 600 logical pixels of width. The edit form adds the two
// ABHA fields, the scanned-code button and the locked national ID with its replace action.
// Fields are found by their column name; the sections own no data beyond the fields' texts.
class PatientFormSections : public QWidget {
    Q_OBJECT
public:
    enum class Mode { registration, edit };

    PatientFormSections(Mode mode, std::shared_ptr<const Clock> clock, QWidget* parent = nullptr);

    ClinicalTextField* field(const QString& key) const { return _fields.value(key); }
    // The column names of the text fields, in screen order.
    QStringList fieldKeys() const { return _order; }
    QList<QWidget*> sections() const { return _sections; }

    PatientFormValues values() const;
    void setValues(const PatientFormValues& values);
    void setGender(const QString& gender);
    void setNoKnownDrugAllergies(bool on);
    bool noKnownDrugAllergies() const { return _nkda; }
    ClinicalChoiceChip* nkdaSwitch() const { return _nkdaSwitch; }
    ClinicalChoiceField* genderField() const { return _gender; }

    // Runs every field's check and shows the messages; true when all pass.
    bool validate();

    // The pincode field's answer: applied only while the field still holds the pin.
    void applyPincodePlace(const QString& pin, const PincodePlace& place);

    // --- the edit form's national ID
    void setStoredNationalId(const PatientFormRules::StoredNationalId& stored);
    const PatientFormRules::StoredNationalId& storedNationalId() const { return _nationalId; }
    // Clears and unlocks the field for a new number.
    void replaceNationalId();
    // The value to save: the remnant while locked, else the retained digits of the typed number.
    // FormatError while the stored value still needs replacement.
    QString nationalIdForSave() const;
    ClinicalButton* replaceNationalIdButton() const { return _replaceButton; }
    ClinicalButton* readAbhaButton() const { return _readAbhaButton; }

Q_SIGNALS:
    // A six-character pincode was typed.
    void pincodeTyped(const QString& pin);
    void readAbhaRequested();
    // Ctrl+Enter in any field.
    void submitRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ClinicalTextField* addField(const QString& key, ClinicalTextField* field);
    ClinicalTextField* textField(const QString& key, const QString& label, int lines = 1);
    QWidget* section(const QString& title, const QString& subtitle, const QList<QWidget*>& fields);
    // The form's sections, each with its fields.
    QWidget* buildIdentitySection();
    QWidget* buildContactSection();
    QWidget* buildDemographicsSection();
    QWidget* buildAddressSection();
    QWidget* buildClinicalSection();
    // Parts of the demographics: the gender choice, the ABHA fields (edit only) and the Aadhaar
    // field (with its replace action when editing).
    QWidget* buildGenderField();
    QList<QWidget*> abhaFields();
    QWidget* nationalIdField();
    void onDobEdited(const QString& text);
    void refreshNationalIdField();

    Mode _mode;
    std::shared_ptr<const Clock> _clock;
    QHash<QString, ClinicalTextField*> _fields;
    QStringList _order;
    QList<QWidget*> _sections;
    ClinicalChoiceField* _gender = nullptr;
    QString _genderValue;  // nothing chosen: no gender is recorded for the patient
    ClinicalChoiceChip* _nkdaSwitch = nullptr;
    bool _nkda = false;
    PatientFormRules::StoredNationalId _nationalId;
    ClinicalButton* _replaceButton = nullptr;
    ClinicalButton* _readAbhaButton = nullptr;
};

// Lays its fields out in reading order, two to a row from 600 logical pixels of width (each
// (width - 16) / 2 wide), else one to a row; 16 pixels apart both ways.
class PatientFieldGrid : public QWidget {
    Q_OBJECT
public:
    explicit PatientFieldGrid(const QList<QWidget*>& fields, QWidget* parent = nullptr);
    int columns() const { return _columns; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange(int columns);
    QList<QPointer<QWidget>> _fields;
    int _columns = 0;
};
