/*
 * Checks clinic bills from the amount text up to the printed page and the on-screen view. Most
 * tests build a bill with billWith(), turn it into a PDF under outputDir(), and read that file
 * back with command-line PDF tools through run(), so they judge what a reader would find on the
 * page. The view tests swap in their own printer chooser and profile loader, so no dialog opens
 * and both a good and a failing load can be played through.
 */
#include "widget_test_support.h"

#include "support/qt_printers.h"
#include "support/settable_clock.h"
#include "widgets/clinical/bill_document.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/professional_bill_view.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>

namespace {

// mkpath creates missing parents and accepts a directory that already exists, so each caller can
// ask for the path without any setup.
QString outputDir()
{
    const QString dir = QStringLiteral(HALVYRA_BINARY_DIR "/gallery/bills");
    QDir().mkpath(dir);
    return dir;
}

// Returns what the program wrote to standard output. A program that cannot start, exits with an
// error or takes longer than 120 seconds yields a marker text with its error output instead, so a
// later search for expected page text fails and, where the text is logged, shows the cause.
QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        return QStringLiteral("<%1 failed: %2>").arg(program, QString::fromUtf8(p.readAllStandardError()));
    return QString::fromUtf8(p.readAllStandardOutput());
}

Bill billWith(int services, double amount, const QString& status = QStringLiteral("Paid"))
{
    SettableClock clock;
    // A fixed local time makes the printed date predictable: the PDF test looks for 09/03/2026.
    clock.setLocal(2026, 3, 9, 10, 30);
    Bill::Draft d;
    d.patientName = QStringLiteral("सुनीता देवी");
    d.patientAge = QStringLiteral("34");
    d.patientGender = QStringLiteral("Female");
    d.patientPhone = QStringLiteral("+919876543210");
    d.consultingDoctor = QStringLiteral("Dr. Priya Sharma");
    d.paymentMode = QStringLiteral("UPI");
    d.status = status;
    // Set apart from the services and not summed from them, so a test can expect the same total
    // for any number of rows.
    d.amount = amount;
    // The fraction .125 is exact in binary, so each amount is a true tie for two decimals: service
    // 5 costs 500.125 and must appear as 500.13. Numbers are padded to two digits, as in Service
    // 05.
    for (int i = 1; i <= services; ++i)
        d.services.append({QStringLiteral("Service %1 dressing and review").arg(i, 2, 10, QLatin1Char('0')), 100.0 * i + 0.125});
    // One Hindi row comes on top of the numbered ones, so billWith(6) carries seven services while
    // billWith(0) carries none.
    if (services > 0)
        d.services.append({QStringLiteral("परामर्श शुल्क"), 250.5});
    return Bill::create(d, clock);
}

DoctorProfile profile()
{
    return DoctorProfile().with(DoctorProfile::Field::clinicName, QStringLiteral("Shanti Clinic ") + QStringLiteral("शांति क्लिनिक"))
        .with(DoctorProfile::Field::clinicFullAddress, QStringLiteral("12 MG Road, Pune 411001"))
        .with(DoctorProfile::Field::clinicPhone, QStringLiteral("+91 20 1234 5678"));
}

TEST(BillDocumentTest, AmountsHaveTwoDecimalsAndExactTiesRoundAwayFromZero)
{
    // What counts is the value the double really holds. 2.125 is stored exactly, so it is a tie
    // and goes to 2.13; 2.675 is stored slightly below its written form and gives 2.67; 99.995 is
    // stored slightly above and gives 100.00. Scaling by 100 before rounding could turn such
    // near-ties into false ties.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {800, "800.00"},       {1500, "1500.00"},   {250.5, "250.50"},   {0, "0.00"},
        {2.125, "2.13"},       {0.125, "0.13"},     {0.375, "0.38"},     {-2.125, "-2.13"},
        {9.995, "9.99"},       {2.675, "2.67"},     {1.005, "1.00"},     {99.995, "100.00"},
        {12345678.125, "12345678.13"}, {999.999, "1000.00"}, {1234567.891, "1234567.89"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BillDocument::amountText(c.value), QString::fromLatin1(c.text)) << c.value;
    // The slash appears only when both parts are present, so a missing age or gender leaves no
    // stray separator.
    EXPECT_EQ(BillDocument::ageAndGender(QStringLiteral("34"), QStringLiteral("Female")), QStringLiteral("34 / Female"));
    EXPECT_EQ(BillDocument::ageAndGender(QStringLiteral("34"), QString()), QStringLiteral("34"));
    EXPECT_EQ(BillDocument::ageAndGender(QString(), QStringLiteral("Female")), QStringLiteral("Female"));
    EXPECT_EQ(BillDocument::ageAndGender(QString(), QString()), QString());
}

// Every service reaches the pages, however many there are; the total stands once, on the
// last page. Latin text and figures are read back with pdftotext; the pages are rendered
// with pdftoppm for people to check the Hindi.
TEST(BillDocumentTest, PdfShowsEveryServiceAndTheTotalOnTheLastPage)
{
    // No services, a bill that fits one page, and 41 rows with the Hindi one, which must run on to
    // a second page.
    for (int count : {0, 5, 40}) {
        const Bill bill = billWith(count, 4321.125);
        const QByteArray pdf = BillDocument::pdf(bill, profile());
        ASSERT_TRUE(pdf.startsWith("%PDF"));
        const QString path = outputDir() + QStringLiteral("/bill_%1_services.pdf").arg(count);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(pdf);
        // Closing flushes the data to disk before another process opens the file.
        f.close();
        const QString text = run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
        // pdftotext ends each page with a form feed. Skipping empty parts drops the empty piece
        // after the last one, so the list size is the page count.
        const QStringList pages = text.split(QLatin1Char('\f'), Qt::SkipEmptyParts);
        for (int i = 1; i <= count; ++i) {
            const QString name = QStringLiteral("Service %1 dressing and review").arg(i, 2, 10, QLatin1Char('0'));
            EXPECT_TRUE(text.contains(name)) << count << " " << name.toStdString();
            EXPECT_TRUE(text.contains(BillDocument::amountText(100.0 * i + 0.125))) << count << " " << i;
        }
        if (count > 0) {
            EXPECT_TRUE(text.contains(QStringLiteral("250.50")));
        }
        // The search is case-sensitive, so only the capitalised word counts; a total repeated on
        // every page would fail here.
        EXPECT_EQ(text.count(QStringLiteral("TOTAL")), 1) << count;
        EXPECT_TRUE(pages.last().contains(QStringLiteral("TOTAL")));
        EXPECT_TRUE(pages.last().contains(QStringLiteral("4321.13")));
        EXPECT_TRUE(pages.last().contains(QStringLiteral("Doctor's Signature & Clinic Stamp")));
        EXPECT_TRUE(pages.first().contains(QStringLiteral("OPD RECEIPT")));
        EXPECT_TRUE(pages.first().contains(QStringLiteral("09/03/2026")));
        EXPECT_TRUE(pages.first().contains(QStringLiteral("34 / Female")));
        EXPECT_TRUE(text.contains(QStringLiteral("Amount (INR)")));
        if (count == 40) {
            EXPECT_GE(pages.size(), 2);
            EXPECT_TRUE(pages[1].contains(QStringLiteral("(continued)")));
        } else {
            EXPECT_EQ(pages.size(), 1) << count;
        }
        const QString fonts = run(QStringLiteral("pdffonts"), {path});
        EXPECT_TRUE(fonts.contains(QStringLiteral("Manrope"))) << fonts.toStdString();
        EXPECT_TRUE(fonts.contains(QStringLiteral("NotoSansDevanagari"))) << fonts.toStdString();
        // The first two lines of the pdffonts table are its heading and rule, so the font rows
        // start at index 2.
        for (const QString& line : fonts.split(QLatin1Char('\n')).mid(2)) {
            if (line.trimmed().isEmpty())
                continue;
            EXPECT_TRUE(line.contains(QStringLiteral(" yes "))) << "not embedded: " << line.toStdString();
        }
        run(QStringLiteral("pdftoppm"), {QStringLiteral("-r"), QStringLiteral("80"), QStringLiteral("-png"), path,
                                         outputDir() + QStringLiteral("/bill_%1_services").arg(count)});
    }
}

// A bill is printed as a receipt only once it is paid; an unpaid one says so on its face. The
// payment strip holds what the desk recorded: the mode and the status, never the bill's
// internal transaction id, which nobody entered and no payment carries.
TEST(BillDocumentTest, OnlyAPaidBillIsAReceiptAndNoInventedReferenceIsPrinted)
{
    struct Case {
        const char* status;
        const char* title;
        const char* number;
        const char* strip;
    };
    // The titles and strips hold characters outside ASCII, a middle dot and a long dash, which is
    // why they are read with fromUtf8 below.
    for (const Case c : {Case{"Paid", "OPD RECEIPT", "OPD Receipt No:", "Status: Paid"},
                         Case{"Pending", "OPD BILL \u00b7 UNPAID", "OPD Bill No:", "Status: Pending \u2014 not paid"}}) {
        const Bill bill = billWith(2, 450, QString::fromUtf8(c.status));
        const QString path = outputDir() + QStringLiteral("/bill_%1.pdf").arg(QString::fromUtf8(c.status));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(BillDocument::pdf(bill, profile()));
        f.close();
        const QString text = run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.title))) << c.status << "\n" << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.number))) << c.status;
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.strip))) << c.status;
        EXPECT_TRUE(text.contains(QStringLiteral("Payment Mode: UPI"))) << c.status;
        // An empty string is found in any text, so this check also fails if the bill has no
        // transaction id at all.
        EXPECT_FALSE(text.contains(bill.transactionId())) << c.status;
        EXPECT_FALSE(text.contains(QStringLiteral("Transaction ID"))) << c.status;
        // Tests both directions at once: the word must be missing from the paid bill and present
        // on the pending one.
        EXPECT_EQ(std::string(c.status) == "Paid", !text.contains(QStringLiteral("UNPAID")));
    }
}

TEST(BillDocumentTest, PrintingPaintsTheSameLayoutOnAPrinter)
{
    const Bill bill = billWith(40, 900);
    QPrinter printer(QPrinter::HighResolution);
    // Printing to a PDF file needs no device and leaves pages that the same tools can read.
    printer.setOutputFormat(QPrinter::PdfFormat);
    const QString path = outputDir() + QStringLiteral("/bill_printed.pdf");
    printer.setOutputFileName(path);
    // Without a profile the page must still carry a heading, the Clinic Name placeholder looked
    // for below.
    const int pages = BillDocument::print(printer, bill, std::nullopt);
    EXPECT_EQ(printer.docName(), QStringLiteral("Bill_") + bill.invoiceNo() + QStringLiteral(".pdf"));
    const QString printed = run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
    EXPECT_EQ(printed.split(QLatin1Char('\f'), Qt::SkipEmptyParts).size(), pages);
    EXPECT_TRUE(printed.contains(QStringLiteral("Clinic Name")));
    EXPECT_TRUE(printed.contains(QStringLiteral("Service 40 dressing and review")));
    EXPECT_TRUE(printed.contains(QStringLiteral("900.00")));
    // The same bill goes through pdf() as well, and both routes must give the same number of
    // pages.
    QFile written(outputDir() + QStringLiteral("/bill_40_written.pdf"));
    ASSERT_TRUE(written.open(QIODevice::WriteOnly));
    written.write(BillDocument::pdf(bill, std::nullopt));
    written.close();
    const QString info = run(QStringLiteral("pdfinfo"), {written.fileName()});
    // The line break in the pattern ends the number, so an expected 2 does not match a count such
    // as 21.
    EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("Pages:\\s+%1\\n").arg(pages)))) << info.toStdString();
    EXPECT_TRUE(info.contains(QStringLiteral("(A4)"))) << info.toStdString();
}

class ProfessionalBillViewTest : public WidgetTest {};

TEST_F(ProfessionalBillViewTest, ScreenFillsToFiveRowsAndPrintsThroughTheChosenPrinter)
{
    // A bill without services still shows five blank rows, and its total comes from the bill's
    // amount.
    ProfessionalBillView empty(billWith(0, 800));
    const auto emptyRows = empty.shownServiceRows();
    ASSERT_EQ(emptyRows.size(), 5);
    for (const auto& row : emptyRows)
        EXPECT_TRUE(row.first.isEmpty() && row.second.isEmpty());
    EXPECT_EQ(empty.shownTotal(), QStringLiteral("800.00"));
    EXPECT_FALSE(empty.profile().has_value());

    // Five is a minimum, not a limit: six numbered rows and the Hindi one make seven, with the
    // Hindi row last.
    ProfessionalBillView seven(billWith(6, 1500));
    EXPECT_EQ(seven.shownServiceRows().size(), 7);
    EXPECT_EQ(seven.shownServiceRows().last().second, QStringLiteral("250.50"));

    const QString path = outputDir() + QStringLiteral("/bill_view_print.pdf");
    QString job;
    // Starts at -1, which no page count can be, so a signal that never came is told apart from a
    // printed job.
    int printed = -1;
    QObject::connect(&seven, &ProfessionalBillView::printed, [&printed](int pages) { printed = pages; });
    // The printer lives only as long as this call, so the painting has to be finished inside
    // chosen().
    seven.setPrinterChooser([&](QWidget*, const QString& jobName, std::function<void(QPrinter*)> chosen) {
        job = jobName;
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(path);
        chosen(&printer);
    });
    seven.printButton()->activate();
    EXPECT_EQ(job, QStringLiteral("Bill_") + seven.bill().invoiceNo() + QStringLiteral(".pdf"));
    EXPECT_EQ(printed, 1);
    EXPECT_TRUE(QFile::exists(path));
}

TEST_F(ProfessionalBillViewTest, TheProfileIsReadOffTheUiThreadAndAFailureKeepsClinicName)
{
    ProfessionalBillView view(billWith(1, 100), [] { return profile(); });
    // The signal is connected after the view is built, so the answer must arrive later through the
    // event loop run below. One emitted during construction would be missed, and the flag would
    // stay false.
    bool loaded = false;
    QObject::connect(&view, &ProfessionalBillView::profileLoaded, [&loaded] { loaded = true; });
    // Waits for the answer itself (however busy the machine), not for a number of passes.
    for (QDeadlineTimer deadline(120'000); !loaded && !deadline.hasExpired();)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(view.profile().has_value());
    EXPECT_TRUE(BillDocument::clinicName(view.profile()).startsWith(QStringLiteral("Shanti Clinic")));

    // A loader that throws must still end in profileLoaded, with the profile left empty and the
    // placeholder name in use.
    ProfessionalBillView failing(billWith(1, 100), []() -> DoctorProfile { throw std::runtime_error("unreadable"); });
    bool done = false;
    QObject::connect(&failing, &ProfessionalBillView::profileLoaded, [&done] { done = true; });
    // Waits for the answer itself (however busy the machine), not for a number of passes.
    for (QDeadlineTimer deadline(120'000); !done && !deadline.hasExpired();)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_TRUE(done);
    EXPECT_FALSE(failing.profile().has_value());
    EXPECT_EQ(BillDocument::clinicName(failing.profile()), QStringLiteral("Clinic Name"));
}

} // namespace
