#pragma once

#include "models/bill.h"
#include "models/doctor_profile.h"

#include <QWidget>

#include <functional>
#include <optional>

class ClinicalButton;
class QPrinter;
class QVBoxLayout;

// One bill as a printable OPD receipt headed by the clinic's identity, with the one action
// "Print / PDF", which paints the same receipt on A4 pages for the print service.
class ProfessionalBillView : public QWidget {
    Q_OBJECT
public:
    // Reads the doctor profile; run on the thread pool. A failure leaves the profile absent.
    using ProfileLoader = std::function<DoctorProfile()>;
    // Asks for a printer (the print dialog) and calls back with it, or with none when cancelled.
    using PrinterChooser = std::function<void(QWidget* context, const QString& jobName, std::function<void(QPrinter*)> chosen)>;

    explicit ProfessionalBillView(Bill bill, ProfileLoader loadProfile = nullptr, QWidget* parent = nullptr);

    const Bill& bill() const { return _bill; }
    const std::optional<DoctorProfile>& profile() const { return _profile; }
    // Sets the profile as if it had been read (hosts that already hold it).
    void setProfile(std::optional<DoctorProfile> profile);
    ClinicalButton* printButton() const { return _print; }
    QWidget* sheet() const { return _sheet; }
    // The texts of the service table's rows as shown, filler rows as empty pairs.
    QList<std::pair<QString, QString>> shownServiceRows() const;
    QString shownTotal() const;

    void setPrinterChooser(PrinterChooser chooser);
    static PrinterChooser dialogChooser();
    void printBill();

Q_SIGNALS:
    void profileLoaded();
    void printed(int pages);

private:
    void rebuildSheet();

    Bill _bill;
    std::optional<DoctorProfile> _profile;
    PrinterChooser _chooser;
    ClinicalButton* _print;
    QWidget* _sheet;
    QVBoxLayout* _sheetLayout;
    QList<std::pair<QString, QString>> _rows;
};
