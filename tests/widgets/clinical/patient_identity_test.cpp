/*
 * Checks that a patient is recognisable by the same colour, initials and photo wherever the avatar
 * appears, and that the brand mark draws inside its box. Plain tests cover the pure functions:
 * hashing a chart number to a hue family, deriving dark colours, and computing initials and decode
 * sizes. The photo tests share a fixture that installs a process-wide avatar environment over a
 * temporary folder, writes sealed photos there and records which paths the avatar asks to recover.
 * Loads run in the background and go through a shared cache, so tests wait for them explicitly and
 * teardown empties both the environment and the cache.
 */
#include "widget_test_support.h"

#include "runtime/format_error.h"
#include "support/qt_printers.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "theme/patient_hues.h"
#include "widgets/clinical/brand_logo.h"
#include "services/media/clinical_media_image.h"
#include "widgets/clinical/patient_avatar.h"

#include "../../services/media/media_test_environment.h"

#include <QBuffer>
#include <QThreadPool>
#include <QAccessible>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QFuture>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

// Gives the largest difference among red, green and blue, so one bad channel cannot hide behind
// two good ones. Alpha plays no part: (10, 20, 30) against (11, 20, 28) gives 2.
int channelDistance(const QColor& a, const QColor& b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

TEST(PatientHuesTest, FamiliesFollowTheHashOfTheTrimmedChartNumber)
{
    // For a character below 0x80 a 16-bit unit and a byte hash alike, so this is the well-known
    // 32-bit FNV-1a value of "a"; it cannot tell the two variants apart, which the Devanagari case
    // does.
    EXPECT_EQ(PatientHues::fnv1a(u"a"), 0xE40C292Cu);
    const struct {
        QString id;
        const char* family;
    } cases[] = {
        {QStringLiteral("a"), "haldi"},
        {QStringLiteral("P1"), "rose"},
        {QStringLiteral("  P1 \t"), "rose"},
        {QString(), "kingfisher"},
        {QStringLiteral("   "), "kingfisher"},
        // Two 16-bit units hashed whole (byte-wise UTF-8 FNV-1a would give "marigold").
        {QStringLiteral("रा"), "sky"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PatientHues::familyFor(c.id).name, QString::fromLatin1(c.family)) << c.id.toStdString();
    // Traced: 0x811C9DC5 xor 0x0930, times 0x01000193, gives 0x34FE7DAF in 32 bits; that xor
    // 0x093E, times the same prime, gives 0xFD918043.
    EXPECT_EQ(PatientHues::fnv1a(u"रा"), 0xFD918043u);
}

// Reference values from an independent Oklab implementation of the same rules.
TEST(PatientHuesTest, DarkVariantsKeepTheHueAtTheirLightness)
{
    const struct {
        int index;
        QRgb ground;
        QRgb ink;
    } cases[] = {
        {0, 0x1e2e62, 0xabc3ff},
        {4, 0x5b161f, 0xffa9ac},
        {7, 0x452e04, 0xe2be8b},
        {8, 0x103c2a, 0x9ad3b7},
    };
    for (const auto& c : cases) {
        const PatientHueFamily& f = PatientHues::familyAt(c.index);
        // One step per channel is allowed because two Oklab implementations may round to
        // neighbouring 8-bit values.
        EXPECT_LE(channelDistance(f.darkGround(), QColor(c.ground)), 1) << f.name.toStdString() << " " << f.darkGround().name().toStdString();
        EXPECT_LE(channelDistance(f.darkInk(), QColor(c.ink)), 1) << f.name.toStdString() << " " << f.darkInk().name().toStdString();
        // Checked on its own, since channelDistance would accept a translucent ground.
        EXPECT_EQ(f.darkGround().alpha(), 255);
        // Light and dark roles as the avatar uses them.
        EXPECT_EQ(f.avatarRing(false), f.ring);
        // In the dark theme the ring takes the ink derived for that theme, not the family's stored
        // ring colour.
        EXPECT_EQ(f.avatarRing(true), f.darkInk());
        EXPECT_EQ(f.initials(false), f.ink);
    }
}

TEST(PatientAvatarTest, InitialsAndDecodeSize)
{
    // Initials are the upper-cased first letters of the first and last words, so a middle name is
    // skipped and one word gives one letter. Extra whitespace makes no empty words, and a blank
    // name falls back to "P".
    EXPECT_EQ(PatientAvatar::initialsOf(QStringLiteral("  ravi   kumar  ")), QStringLiteral("RK"));
    EXPECT_EQ(PatientAvatar::initialsOf(QStringLiteral("ravi")), QStringLiteral("R"));
    EXPECT_EQ(PatientAvatar::initialsOf(QStringLiteral("ravi kumar singh")), QStringLiteral("RS"));
    EXPECT_EQ(PatientAvatar::initialsOf(QStringLiteral(" \t ")), QStringLiteral("P"));
    // The first argument acts as a radius: 24 × 2 × 1.5 = 72 pixels. The result is held between 1
    // and 512, so 4000 at 2.0 stops at 512 and a zero radius still asks for one pixel.
    EXPECT_EQ(PatientAvatar::decodeSizeFor(24, 1.5), 72);
    EXPECT_EQ(PatientAvatar::decodeSizeFor(24, 1.0), 48);
    EXPECT_EQ(PatientAvatar::decodeSizeFor(4000, 2.0), 512);
    EXPECT_EQ(PatientAvatar::decodeSizeFor(0, 1.0), 1);
    EXPECT_EQ(PatientAvatar::heroTagFor(QStringLiteral("P-7")), QStringLiteral("patient-hero-P-7"));
}

// GoogleTest builds a new fixture object for each test, so the folder and the list of recovered
// paths start empty. The avatar environment and the image cache outlive that object and have to be
// reset by hand.
class PatientAvatarPhotoTest : public WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        // A fatal failure here skips the test body, so no photo is written under an invalid
        // folder; TearDown still runs.
        ASSERT_TRUE(_root.isValid());
        // Stored paths join the data root; web addresses come back unchanged.
        PatientAvatar::setEnvironment({[this](const QString& p) { return p.startsWith(QLatin1String("http")) ? p : _root.path() + QLatin1Char('/') + p; },
                                       [this] { return _root.path(); }, [this](const QString& p) { _recovered << p; }, {},
                                       [](const QString& path, const QString& storagePath, int size) { return ClinicalMediaImage(path, storagePath).load(size); }});
    }
    void TearDown() override
    {
        // The installed callbacks capture this fixture, so they must be replaced before it is
        // destroyed; otherwise a later avatar would call into a dead object.
        PatientAvatar::setEnvironment({});
        // The cache is static, and one test expects exact counts from cachedLoads, so loads left
        // by an earlier test would break it.
        ClinicalMediaImage::clearCache();
        WidgetTest::TearDown();
    }
    // Photos are sealed media, written through the media store as the clinic writes them.
    void writePhoto(const QString& relative)
    {
        // Creates the parent folders only; path() drops the file name.
        QDir().mkpath(QFileInfo(_root.path() + QLatin1Char('/') + relative).path());
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::red);
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(image.save(&buffer, "JPG"));
        // The storage path is passed beside the file path, and the loads in these tests hand over
        // the same pair when reading.
        ClinicalMediaStore::writeFile(_root.path() + QLatin1Char('/') + relative, relative, jpeg);
    }
    MediaStoreBinding _media;
    QTemporaryDir _root;
    QStringList _recovered;
};

TEST_F(PatientAvatarPhotoTest, AMissingStoredPhotoFallsBackToTheLegacyPhotoAndIsStillRecovered)
{
    writePhoto(QStringLiteral("patients/profile_photos/P1.jpg"));
    // The stored path names a file that was not written. Only the legacy file, found through chart
    // number P1, is on disk.
    PatientAvatar avatar({QStringLiteral("P1"), QStringLiteral("Ravi"), QStringLiteral("clinic/P1/2026-03-01/photo/a.jpg"), 24, {}, true});
    const auto location = avatar.locatePhoto();
    ASSERT_TRUE(location.has_value());
    // The second half of the pair is the storage path of the photo found; the first half is the
    // address to load it from.
    EXPECT_EQ(location->second, QStringLiteral("patients/profile_photos/P1.jpg"));
    EXPECT_FALSE(avatar.showsInitials());
    // Finding a substitute does not cancel recovery, and the path requested is the missing one
    // rather than the legacy one.
    EXPECT_TRUE(_recovered.contains(QStringLiteral("clinic/P1/2026-03-01/photo/a.jpg")));
}

TEST_F(PatientAvatarPhotoTest, WebAddressesAreNeverLookedUpOnDiskNorFetched)
{
    // The .invalid domain is reserved and never resolves, so the address cannot lead to a real
    // host.
    PatientAvatar web({QStringLiteral("P1"), QStringLiteral("Ravi"), QStringLiteral("https://example.invalid/p.jpg"), 24, {}, true});
    const auto location = web.locatePhoto();
    ASSERT_TRUE(location.has_value());
    EXPECT_EQ(location->first, QStringLiteral("https://example.invalid/p.jpg"));
    // Having a location is enough to hide the initials, even though no image has arrived.
    EXPECT_FALSE(web.showsInitials());
    EXPECT_FALSE(web.hasImage());
    EXPECT_TRUE(_recovered.isEmpty());
}

TEST_F(PatientAvatarPhotoTest, NoPhotoShowsTheInitialsUnderTheNameLabel)
{
    PatientAvatar avatar({QStringLiteral("P9"), QStringLiteral("  sunita devi "), QString(), 24, {}, false});
    EXPECT_TRUE(avatar.showsInitials());
    EXPECT_EQ(avatar.initials(), QStringLiteral("SD"));
    // The label uses the trimmed name, so the padding in the options is not read out.
    EXPECT_EQ(avatar.semanticLabel(), QStringLiteral("Patient photo for sunita devi"));
    EXPECT_TRUE(_recovered.isEmpty());
}

// A list reuses its avatars: given another patient, the circle shows that patient as a new
// avatar would, and a photo still loading for the earlier one never appears.
TEST_F(PatientAvatarPhotoTest, AnotherPatientIsShownAsANewAvatarWouldShowIt)
{
    writePhoto(QStringLiteral("patients/profile_photos/P1.jpg"));
    // With no stored path the photo comes from the legacy file of P1. P2 has no such file, so the
    // switch below must go from photo to initials.
    PatientAvatar avatar({QStringLiteral("P1"), QStringLiteral("Ravi Kumar"), QString(), 24, {}, false});
    EXPECT_FALSE(avatar.showsInitials());
    avatar.setOptions({QStringLiteral("P2"), QStringLiteral("Sunita Devi"), QString(), 24, {}, false});
    EXPECT_TRUE(avatar.showsInitials());
    EXPECT_EQ(avatar.initials(), QStringLiteral("SD"));
    EXPECT_EQ(avatar.semanticLabel(), QStringLiteral("Patient photo for Sunita Devi"));
    // Assistive technology reads the name from this interface, so it has to follow setOptions
    // along with semanticLabel.
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(&avatar);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Patient photo for Sunita Devi"));
    // P1's photo finishes loading after the change: it is not shown.
    QThreadPool::globalInstance()->waitForDone();
    // Finished work reaches the avatar through the event loop. Without these passes hasImage would
    // be false merely because nothing was delivered; the second pass takes events queued during
    // the first.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(avatar.hasImage());

    // And back: the photo is looked for again and shown.
    avatar.setOptions({QStringLiteral("P1"), QStringLiteral("Ravi Kumar"), QString(), 24, {}, false});
    EXPECT_FALSE(avatar.showsInitials());
    EXPECT_TRUE(waitUntil([&] { return avatar.hasImage(); }));
}

TEST_F(PatientAvatarPhotoTest, EqualMediaImagesShareOneLoadAndAMissingFileIsNotCached)
{
    writePhoto(QStringLiteral("a/b/photo.jpg"));
    const QString file = _root.path() + QStringLiteral("/a/b/photo.jpg");
    const ClinicalMediaImage one(file, QStringLiteral("a/b/photo.jpg"));
    const ClinicalMediaImage two(file, QStringLiteral("a/b/photo.jpg"));
    EXPECT_EQ(one, two);
    // Equal keys must hash alike, or a hashed cache would miss the entry and load the photo twice.
    EXPECT_EQ(qHash(one), qHash(two));
    EXPECT_EQ(one.toString(), QStringLiteral("ClinicalMediaImage(photo.jpg)"));
    QFuture<QImage> first = one.load(48);
    QFuture<QImage> second = two.load(48);
    first.waitForFinished();
    EXPECT_EQ(ClinicalMediaImage::cachedLoads(), 1);
    // The 8 × 8 photo keeps its size although 48 was asked for: the requested size is an upper
    // bound and does not enlarge.
    EXPECT_EQ(second.result().size(), QSize(8, 8));

    const ClinicalMediaImage missing(_root.path() + QStringLiteral("/absent.jpg"), QStringLiteral("absent.jpg"));
    QFuture<QImage> gone = missing.load(48);
    // QFuture rethrows the exception stored by the background load when it is waited on.
    EXPECT_THROW(gone.waitForFinished(), std::exception);
    // Still only the first photo's entry: the failed load was not kept, so a file that turns up
    // later can be loaded.
    EXPECT_EQ(ClinicalMediaImage::cachedLoads(), 1);
}

// A thumbnail of a large photo is decoded at the thumbnail's size; a sealed file far beyond
// the store's largest legal size (3 GiB, sparse) is refused by its length before a byte of it
// is held.
TEST_F(PatientAvatarPhotoTest, ThumbnailsAreBoundedAndAnOversizedFileIsRefusedWithoutReadingIt)
{
    const QString relative = QStringLiteral("a/b/large.jpg");
    const QString file = _root.path() + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(file).path());
    QImage big(2400, 1600, QImage::Format_RGB32);
    big.fill(Qt::darkCyan);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(big.save(&buffer, "JPG"));
    ClinicalMediaStore::writeFile(file, relative, jpeg);
    // The longer side becomes 48 and the other keeps the ratio: 1600 × 48 / 2400 = 32. A size of 0
    // means no limit, as the next check shows.
    EXPECT_EQ(ClinicalMediaImage::loadNow(file, relative, 48).size(), QSize(48, 32));
    EXPECT_EQ(ClinicalMediaImage::loadNow(file, relative, 0).size(), QSize(2400, 1600));

    // The LL suffix makes the product 64-bit; 3,221,225,472 does not fit a 32-bit int.
    growSparse(file, 3LL * 1024 * 1024 * 1024);
    // Taken after the full-size decode above, so that memory is already part of the peak and does
    // not count against the refusal.
    const qint64 before = peakResidentBytes();
    try {
        ClinicalMediaImage::loadNow(file, relative, 48);
        ADD_FAILURE() << "a 3 GiB file was read";
    } catch (const FormatError& e) {
        // The code tells a refusal for size from other format errors, such as one raised after
        // reading the contents.
        EXPECT_EQ(e.code(), u"clinical_media_read_size_limit");
    }
    // 64 MiB leaves room for unrelated allocations yet is far below what holding the file would
    // need.
    EXPECT_LT(peakResidentBytes() - before, 64LL * 1024 * 1024);
}

TEST(BrandLogoTest, PaintsTheMarkInsideItsBox)
{
    QImage image(72, 72, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    BrandLogo::paint(&p, 72, 72);
    p.end();
    // The cross's centre is filled; the corners stay clear of the ring.
    EXPECT_GT(qAlpha(image.pixel(36, 36)), 200);
    EXPECT_LT(qAlpha(image.pixel(1, 1)), 40);
    // int(0.88 × 36) is 31, so this samples (36, 5), straight above the centre on the ring. The
    // loose alpha bound allows for softened edges.
    const QColor ring = image.pixelColor(36, 36 - int(0.88 * 36));
    EXPECT_GT(ring.alpha(), 100);
}

} // namespace
