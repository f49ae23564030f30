#pragma once

#include "models/bill_type.h"
#include "runtime/json_value.h"
#include "utils/clinic_date_time.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class Clock;

// One OPD bill (a consultation or service receipt). Its map (toJson) has twenty
// lowerCamelCase keys, the columns of table bills and the payload of a bill sync
// event; fromJson rebuilds a bill from a stored row or a payload. Amounts are real
// numbers of rupees.
class Bill {
public:
    // Service name to amount, in the order given (a name appears once).
    using Services = QList<QPair<QString, double>>;

    // Everything the billing form gives for a new bill.
    struct Draft {
        double amount = 0;
        QString consultingDoctor;
        QString createdBy;
        QString description;
        QString patientAddress;
        QString patientAge;
        QString patientGender;
        QString patientId;
        QString patientName;
        QString patientPhone;
        QString paymentMode;
        QString referredBy;
        Services services;
        QString status;
        BillType type = BillType::newPatient;
    };

    // A new bill with fresh identifiers, the current local date and time, not seen.
    // Totals are the caller's: amount and description are taken as given.
    static Bill create(const Draft& draft, const Clock& clock);
    static Bill create(const Draft& draft);

    // Never fails on a missing key or an unexpected value: each field falls back to
    // its default. A value that was present but could not be read (an amount with
    // letters in it, an unreadable date, an unknown visit type, undecodable services)
    // is named in readFaults(), so that a screen can show the bill as damaged
    // instead of as a plausible one; the fallback values themselves are unchanged.
    static Bill fromJson(const JsonObject& map, const Clock& clock);
    static Bill fromJson(const JsonObject& map);

    // The twenty keys in order. Throws the canonical age's FormatError when
    // patientAge holds anything but blank or ASCII digits.
    JsonObject toJson() const;

    const QString& id() const { return _id; }
    const QString& invoiceNo() const { return _invoiceNo; }
    const QString& transactionId() const { return _transactionId; }
    const QString& patientId() const { return _patientId; }
    const QString& patientName() const { return _patientName; }
    const QString& patientPhone() const { return _patientPhone; }
    const QString& patientAge() const { return _patientAge; }
    const QString& patientGender() const { return _patientGender; }
    const QString& patientAddress() const { return _patientAddress; }
    double amount() const { return _amount; }
    const QString& description() const { return _description; }
    BillType type() const { return _type; }
    const ClinicDateTime& date() const { return _date; }
    bool isSeen() const { return _isSeen; }
    const QString& paymentMode() const { return _paymentMode; }
    const QString& status() const { return _status; }
    const QString& consultingDoctor() const { return _consultingDoctor; }
    const QString& referredBy() const { return _referredBy; }
    const QString& createdBy() const { return _createdBy; }
    const Services& services() const { return _services; }

    // Keys whose stored value could not be read (see fromJson); empty for a sound bill.
    const QStringList& readFaults() const { return _readFaults; }

    bool operator==(const Bill& other) const;

private:
    Bill() = default;
    static Services _parseServices(const JsonValue& value, bool& fault);
    static Services uniqueServices(const Services& services);

    QString _id;
    QString _invoiceNo;
    QString _transactionId;
    QString _patientId;
    QString _patientName;
    QString _patientPhone;
    QString _patientAge;
    QString _patientGender;
    QString _patientAddress;
    double _amount = 0;
    QString _description;
    BillType _type = BillType::newPatient;
    ClinicDateTime _date;
    bool _isSeen = false;
    QString _paymentMode;
    QString _status;
    QString _consultingDoctor;
    QString _referredBy;
    QString _createdBy;
    Services _services;
    QStringList _readFaults;
};
