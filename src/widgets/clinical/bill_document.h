#pragma once

#include "models/bill.h"
#include "models/doctor_profile.h"

#include <QByteArray>
#include <QString>

#include <optional>

class QPagedPaintDevice;
class QPrinter;

// The bill as a printed A4 receipt: the facts shared by the screen and the page, and the
// page layout painted on any paged device (the PDF writer, or a printer writing to a file or
// a print queue). Services that do not fit continue on further pages, each opened by the
// receipt number and the services header; the total, the payment strip and the signature
// stand on the last page.
class BillDocument {
public:
    // A4 portrait in points, 32-point margins.
    static constexpr double pageWidth = 595.28;
    static constexpr double pageHeight = 841.89;
    static constexpr double margin = 32.0;

    // Two decimals, a point, no grouping, no currency sign (1500 gives 1500.00).
    static QString amountText(double amount);
    // "34 / Female", "34", "Female" or "".
    static QString ageAndGender(const QString& age, const QString& gender);
    // The bill's local calendar date as dd/MM/yyyy.
    static QString dateText(const Bill& bill);
    // "Bill_" + invoice number + ".pdf".
    static QString jobName(const Bill& bill);
    static QString clinicName(const std::optional<DoctorProfile>& profile);
    // A bill is a receipt only once it is paid: "OPD RECEIPT" and "OPD Receipt No:" then, else
    // "OPD BILL · UNPAID" and "OPD Bill No:".
    static bool isPaid(const Bill& bill);
    static QString title(const Bill& bill);
    static QString numberLabel(const Bill& bill);
    // The payment strip's two halves: the mode as recorded ("Payment Mode: UPI"), and the
    // status ("Status: Paid", "Status: Pending — not paid"). The bill's internal
    // transaction id is no payment reference anyone entered and is never printed.
    static QString paymentModeText(const Bill& bill);
    static QString paymentStatusText(const Bill& bill);

    // Paints every page on `device` (whose page size and margins the caller has set to A4
    // without margins) and returns the number of pages.
    static int paint(QPagedPaintDevice& device, const Bill& bill, const std::optional<DoctorProfile>& profile);
    // The document's PDF bytes (fonts embedded).
    static QByteArray pdf(const Bill& bill, const std::optional<DoctorProfile>& profile);
    // Sets the printer to A4 without margins under the job name and paints the pages.
    static int print(QPrinter& printer, const Bill& bill, const std::optional<DoctorProfile>& profile);
};
