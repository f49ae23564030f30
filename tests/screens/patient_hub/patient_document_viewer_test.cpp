// The document viewer over files of its own: which page shows what, the page labels, the cache of
// the current page and its neighbours, and PDFs.

#include "screens/patient_hub/patient_detail_screen.h"
#include "screens/patient_hub/patient_document_viewer.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_zoom_view.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinter>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace {

// Each test gets its own temporary directory, and the helpers write real files there and hand back
// paths relative to it. The viewer reaches those files only through the two hooks set in SetUp, so
// a test controls what a page finds by writing a file or leaving it out.
class DocumentViewer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        env.hub.resolveMedia = [this](const QString& relative) { return dir.path() + u'/' + relative; };
        // A file that cannot be opened gives nullopt, while an empty file gives an empty byte
        // array. The cases for absent.pdf and empty.pdf rest on that difference.
        env.hub.readMedia = [](const QString& file, const QString&) -> std::optional<QByteArray> {
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly))
                return std::nullopt;
            return f.readAll();
        };
    }
    void TearDown() override
    {
        // A page read still under way (a neighbour requested by a page turn) resolves its file
        // through this fixture: it ends before the fixture goes.
        QThreadPool::globalInstance()->waitForDone();
    }
    // Returns the relative path it was given, so a call can stand directly where a document's path
    // is expected.
    QString write(const QString& relative, const QByteArray& bytes)
    {
        const QString path = dir.path() + u'/' + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return relative;
    }
    QString picture(const QString& relative, int width, int height)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        const QString path = dir.path() + u'/' + relative;
        QDir().mkpath(QFileInfo(path).path());
        // The format is named outright, so the bytes are JPEG whatever the extension or its letter
        // case.
        image.save(path, "JPG");
        return relative;
    }
    // Makes a document of exactly two pages; the printing test counts on that number.
    QString pdf(const QString& relative)
    {
        const QString path = dir.path() + u'/' + relative;
        QDir().mkpath(QFileInfo(path).path());
        QPdfWriter writer(path);
        QPainter p(&writer);
        p.drawText(100, 100, QStringLiteral("Lab report"));
        writer.newPage();
        p.drawText(100, 100, QStringLiteral("Page two"));
        // Ending the painter finishes the PDF on disk, so the file is complete before a viewer or
        // a byte comparison reads it.
        p.end();
        return relative;
    }
    // The fields go in the order path, title, filed label, page key. With id "3" the title is "Doc
    // 3" and the key is "3".
    static PatientViewerDocument page(const QString& path, const QString& id)
    {
        return {path, QStringLiteral("Doc ") + id, QStringLiteral("05 Mar 2025 \u00b7 10:00 AM"), id};
    }

    QTemporaryDir dir;
    PatientScreensEnvironment env;
};

TEST_F(DocumentViewer, PagesShowTheirKindAndOnlyNeighboursStayCached)
{
    QList<PatientViewerDocument> pages;
    for (int i = 1; i <= 5; ++i)
        pages << page(picture(QStringLiteral("media/C/P1/documents/d/%1.JPG").arg(i), 2400, 1600), QString::number(i));
    // Page indexes start at 0 and labels at 1: index 2 of five documents reads "3 of 5".
    PatientDocumentViewer viewer(env, pages, 2);
    EXPECT_EQ(viewer.barText(), QStringLiteral("05 Mar 2025 \u00b7 10:00 AM \u00b7 3 of 5"));
    EXPECT_EQ(pages.at(2).pageLabel(2, 5), QStringLiteral("Doc 3, filed 05 Mar 2025 \u00b7 10:00 AM, page 3 of 5"));
    // The page is read in the background, so its state and widget are checked only once it has
    // left "loading".
    waitUntil([&] { return viewer.pageState() != QLatin1String("loading"); });
    EXPECT_EQ(viewer.pageState(), QStringLiteral("image"));
    ASSERT_NE(viewer.pageWidget(), nullptr);
    EXPECT_EQ(viewer.pageWidget()->objectName(), QStringLiteral("patient-document-viewer-page-3"));

    // Previous and Next are offered only where there is a page to go to.
    const auto turnsOf = [](const PatientDocumentViewer& v) {
        return std::pair{v.findChild<QWidget*>(QStringLiteral("viewer-previous"))->isEnabled(),
                         v.findChild<QWidget*>(QStringLiteral("viewer-next"))->isEnabled()};
    };
    EXPECT_EQ(turnsOf(viewer), std::pair(true, true));
    // The temporary viewer lives until the end of the full expression, so its buttons are read
    // while it still exists.
    EXPECT_EQ(turnsOf(PatientDocumentViewer(env, pages, 4)), std::pair(true, false));
    EXPECT_EQ(turnsOf(PatientDocumentViewer(env, {pages.at(0)}, 0)), std::pair(false, false));

    // The cache is checked straight after each turn, with no wait. Going from index 2 to 3 keeps 2
    // as a neighbour, and index 4, though also a neighbour, is not listed yet. Going on to 0 drops
    // both 2 and 3, since neither is next to it.
    viewer.selectPage(3);
    QStringList cached = viewer.cachedPaths();
    // Sorting makes the check independent of the order in which the cache lists its paths.
    cached.sort();
    EXPECT_EQ(cached, (QStringList{pages.at(2).path, pages.at(3).path}));
    viewer.selectPage(0);
    EXPECT_EQ(viewer.cachedPaths(), QStringList{pages.at(0).path});
    EXPECT_EQ(viewer.currentIndex(), 0);
    EXPECT_EQ(turnsOf(viewer), std::pair(false, true));

    // Pictures are decoded 1,200 wide whatever their stored size.
    QFile f(dir.path() + u'/' + pages.at(0).path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The height follows the width: 2400 x 1600 halved to 1200 wide gives 800.
    EXPECT_EQ(PatientDocumentViewer::decodeScaled(f.readAll(), 1200).size(), QSize(1200, 800));
}

TEST_F(DocumentViewer, PdfsMissingFilesAndBrokenFilesEachShowTheirPage)
{
    struct Case {
        QString path;
        const char* state;
    };
    // A missing PDF and a missing picture end differently: the first is "not-synced", the second
    // "error". A PDF that exists but holds no bytes is an "error" too, so "not-synced" stands for
    // absence and not for bad content.
    const QList<Case> cases{
        {pdf(QStringLiteral("media/C/P1/documents/d/REPORT.PDF")), "pdf"},
        {QStringLiteral("media/C/P1/documents/d/absent.pdf"), "not-synced"},
        {QStringLiteral("media/C/P1/documents/d/absent.jpg"), "error"},
        {write(QStringLiteral("media/C/P1/documents/d/broken.jpg"), QByteArray("not a picture")), "error"},
        {write(QStringLiteral("media/C/P1/documents/d/empty.pdf"), QByteArray()), "error"},
    };
    for (const Case& c : cases) {
        PatientDocumentViewer viewer(env, {page(c.path, QStringLiteral("x"))}, 0);
        waitUntil([&] { return viewer.pageState() != QLatin1String("loading"); });
        EXPECT_EQ(viewer.pageState(), QString::fromLatin1(c.state)) << c.path.toStdString();
    }
}

// A filed PDF prints as itself: "print to file" writes the document's own bytes (its text
// stays text), never a picture of the preview; and the page pans and zooms, opening fitted.
TEST_F(DocumentViewer, AFiledPdfPrintsAsItselfAndItsPagesZoomAndFit)
{
    const QString path = pdf(QStringLiteral("media/C/P1/documents/d/REPORT.PDF"));
    PatientDocumentViewer viewer(env, {page(path, QStringLiteral("x"))}, 0);
    // The fitted zoom depends on the space around the page, so the viewer gets a fixed size and is
    // shown before any zoom is read.
    viewer.resize(900, 700);
    viewer.show();
    waitUntil([&] { return viewer.pageState() == QLatin1String("pdf"); });
    ClinicalZoomView* zoom = viewer.zoomView();
    ASSERT_NE(zoom, nullptr);
    // Lets pending layout and resize events run, so that the zoom stored as fitted below is the
    // settled one.
    QCoreApplication::processEvents();
    EXPECT_TRUE(zoom->fitsPage());
    const double fitted = zoom->zoom();
    EXPECT_LE(fitted, 1.0);
    zoom->zoomIn();
    EXPECT_FALSE(zoom->fitsPage());
    // One step multiplies the zoom by 1.25, so a fitted 0.8 would become 1.0.
    EXPECT_NEAR(zoom->zoom(), fitted * 1.25, 1e-9);
    // Forty more steps would multiply the zoom by about 7,500, so this runs into the upper limit,
    // where further steps change nothing.
    for (int i = 0; i < 40; ++i)
        zoom->zoomIn();
    EXPECT_DOUBLE_EQ(zoom->zoom(), ClinicalZoomView::kMaximumZoom);
    zoom->fitToPage();
    // The viewer has not been resized since, so fitting again must come back to the first value.
    EXPECT_NEAR(zoom->zoom(), fitted, 1e-9);

    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.path() + QStringLiteral("/printed.pdf"));
    EXPECT_EQ(viewer.printTo(printer), 2);
    QFile filed(dir.path() + u'/' + path);
    QFile printed(dir.path() + QStringLiteral("/printed.pdf"));
    ASSERT_TRUE(filed.open(QIODevice::ReadOnly) && printed.open(QIODevice::ReadOnly));
    // Equal bytes show that the filed document was passed through; a PDF drawn anew from the
    // preview would not match it.
    EXPECT_EQ(printed.readAll(), filed.readAll());
}

TEST_F(DocumentViewer, ACollectionsPagesLeaveOutWhatCannotBeOpened)
{
    // Builds a stored document row. The absolute path is filled in as well, yet the pages below
    // are expected to carry the relative one, and the unreadable date leads to the "Date not
    // recorded" label.
    auto row = [](const QString& id, const QString& kind, const QString& relative) {
        JsonObject r;
        r.insert(QStringLiteral("id"), JsonValue(id));
        r.insert(QStringLiteral("doc_type"), JsonValue(kind));
        r.insert(QStringLiteral("file_path"), JsonValue(QStringLiteral("/abs/") + id));
        r.insert(QStringLiteral("file_path_relative"), JsonValue(relative));
        r.insert(QStringLiteral("file_name"), JsonValue(id + QStringLiteral(".jpg")));
        r.insert(QStringLiteral("created_at"), JsonValue(QStringLiteral("bad date")));
        return r;
    };
    QList<int> pageOf;
    const auto pages = PatientDetailScreen::viewerDocumentsFor(
        {row(QStringLiteral("a"), QStringLiteral("document"), QStringLiteral("media/a.jpg")),
         row(QStringLiteral("b"), QStringLiteral("document"), QStringLiteral("../b.jpg")),
         row(QStringLiteral("c"), QStringLiteral("digital_prescription"), QStringLiteral("text_payload")),
         row(QStringLiteral(" "), QStringLiteral("document"), QStringLiteral("media\\d.jpg"))},
        &pageOf);
    // One entry per row, giving its page index or -1 for no page. Row a is page 0; b climbs out of
    // the media folder and c is a text payload without a file, so both get -1; the last row
    // becomes page 1, not 3, because skipped rows take no index.
    EXPECT_EQ(pageOf, (QList<int>{0, -1, -1, 1}));
    // Stops the test here on a wrong count, as the lines below index both pages.
    ASSERT_EQ(pages.size(), 2);
    EXPECT_EQ(pages.at(0).filedLabel, QStringLiteral("Date not recorded"));
    // The backslash in the stored path has become a forward slash, and the page key uses that same
    // cleaned path.
    EXPECT_EQ(pages.at(1).path, QStringLiteral("media/d.jpg"));
    EXPECT_EQ(pages.at(1).pageKey, QStringLiteral("media/d.jpg")) << "an empty id keys the page by its path";
}

}  // namespace
