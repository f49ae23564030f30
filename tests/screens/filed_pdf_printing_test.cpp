// A filed PDF printed on what a print dialog set up: a queue of the print system gets the
// document's own bytes with the dialog's choices, a preview and a PDF file never reach it.

#include "platform/pdf_print_queue.h"
#include "screens/filed_pdf_printing.h"

#include <QBuffer>
#include <QFile>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The print system as the program sees it, with one queue and what it was handed.
class RecordingQueue final : public PdfPrintQueue {
public:
    bool hasDestination(const QString& destination) const override { return destination == QLatin1String("Clinic_Laser"); }
    int submit(const Job& job) override
    {
        jobs.append(job);
        return 41 + int(jobs.size());
    }
    QList<Job> jobs;
};

QByteArray twoPagePdf()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setTitle(QStringLiteral("Prescription"));
    QPainter painter(&writer);
    painter.drawText(QPointF(200, 200), QStringLiteral("Salbutamol inhaler, 2 puffs"));
    writer.newPage();
    painter.drawText(QPointF(200, 200), QStringLiteral("Dr. Meera Iyer, Reg. No. MMC 48213"));
    painter.end();
    return bytes;
}

TEST(FiledPdfPrinting, AQueueOfThePrintSystemGetsTheDocumentItselfWithTheDialogsChoices)
{
    const QByteArray pdf = twoPagePdf();
    RecordingQueue queue;
    QPrinter printer(QPrinter::HighResolution);
    printer.setCopyCount(2);
    printer.setCollateCopies(false);
    printer.setColorMode(QPrinter::GrayScale);
    printer.setPrintRange(QPrinter::PageRange);
    printer.setPageRanges(QPageRanges::fromString(QStringLiteral("2")));
    // The queue the dialog chose (a printer name the toolkit takes only from a print system it
    // can reach, which a test machine has not).
    PdfPrintQueue::Job chosen = FiledPdfPrinting::jobFor(printer, pdf, QStringLiteral("Prescription_Asha Rao_310128.pdf"));
    chosen.destination = QStringLiteral("Clinic_Laser");

    EXPECT_EQ(FiledPdfPrinting::toQueue(chosen, &queue), 2);
    ASSERT_EQ(queue.jobs.size(), 1);
    const PdfPrintQueue::Job& job = queue.jobs.front();
    EXPECT_EQ(job.pdf, pdf) << "the bytes reach the queue unchanged";
    EXPECT_EQ(job.destination, QStringLiteral("Clinic_Laser"));
    EXPECT_EQ(job.title, QStringLiteral("Prescription_Asha Rao_310128.pdf"));
    EXPECT_EQ(job.copies, 2);
    EXPECT_FALSE(job.collate);
    EXPECT_TRUE(job.monochrome);
    EXPECT_EQ(job.pageRanges, QStringLiteral("2"));

    // A destination the print system does not have is not its to print.
    chosen.destination = QStringLiteral("Front_Desk_Inkjet");
    EXPECT_EQ(FiledPdfPrinting::toQueue(chosen, &queue), std::nullopt);
    EXPECT_EQ(FiledPdfPrinting::toQueue(chosen, nullptr), std::nullopt);
    EXPECT_EQ(queue.jobs.size(), 1);
}

// The preview draws the pages and submits nothing (it runs every time the dialog repaints), even
// for a queue the print system has; a printer writing a PDF file writes the document's own bytes.
// (A queue the print system has no name for is left to the toolkit.)
TEST(FiledPdfPrinting, APreviewAFileAndAnUnknownQueueNeverReachThePrintSystem)
{
    const QByteArray pdf = twoPagePdf();

    // Every destination is the print system's here (the printer's name too, which the toolkit
    // leaves empty without a print system to ask), so only the preview and file checks keep the
    // job away from it.
    class EveryQueue final : public PdfPrintQueue {
    public:
        bool hasDestination(const QString&) const override { return true; }
        int submit(const Job& job) override
        {
            jobs.append(job);
            return 1;
        }
        QList<Job> jobs;
    } everything;

    QPrinter previewed(QPrinter::HighResolution);
    QPrintPreviewWidget preview(&previewed);
    int drawn = -1;
    QObject::connect(&preview, &QPrintPreviewWidget::paintRequested, [&](QPrinter* p) {
        EXPECT_TRUE(FiledPdfPrinting::isPreview(*p));
        drawn = FiledPdfPrinting::print(*p, pdf, QStringLiteral("Document"), &everything);
    });
    preview.updatePreview();
    EXPECT_EQ(drawn, 2);
    EXPECT_EQ(preview.pageCount(), 2);
    EXPECT_FALSE(FiledPdfPrinting::isPreview(previewed));

    QTemporaryDir dir;
    QPrinter toFile(QPrinter::HighResolution);
    toFile.setOutputFileName(dir.filePath(QStringLiteral("copy.pdf")));
    EXPECT_EQ(FiledPdfPrinting::print(toFile, pdf, QStringLiteral("Document"), &everything), 2);
    QFile written(dir.filePath(QStringLiteral("copy.pdf")));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), pdf);

    EXPECT_TRUE(everything.jobs.isEmpty());
}

}  // namespace
