/*
 * Draws a round avatar from the first source that applies: image bytes in the options, a photo
 * located through the shared Environment, or initials on the patient's colours. resolve chooses
 * the source and sets _image and _showsInitials, which paintEvent only reads; setOptions and the
 * arrival of a recovered photo run it again. Photos load through a future, and the counter _shown
 * tells a finished load whether its options are still the ones on display. The environment has to
 * be set before an avatar resolves, or no photo is loaded.
 */
#include "widgets/clinical/patient_avatar.h"

#include "runtime/text_utils.h"
#include "theme/app_theme.h"
#include "theme/patient_hues.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_centred_text.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QRegularExpression>

#include <cmath>

namespace {
// A static inside a function is built on first use, so it does not depend on the order in which
// source files initialise their globals.
PatientAvatar::Environment& env()
{
    static PatientAvatar::Environment e;
    return e;
}
} // namespace

// Replaces the environment for later lookups; avatars that already exist are not resolved again by
// this.
void PatientAvatar::setEnvironment(Environment environment) { env() = std::move(environment); }
const PatientAvatar::Environment& PatientAvatar::environment() { return env(); }

PatientAvatar::PatientAvatar(Options options, QWidget* parent)
    : QWidget(parent), _options(std::move(options)), _initials(initialsOf(_options.patientName))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
    ClinicalAccessibility::mark(this, QAccessible::Graphic, semanticLabel());
    resolve();
}

void PatientAvatar::setOptions(Options options)
{
    // Compared before _options is overwritten, so the parent layout is troubled only when the
    // radius changes.
    const bool resized = options.radius != _options.radius;
    _options = std::move(options);
    _initials = initialsOf(_options.patientName);
    // Has to come before resolve(), which captures the new count; a load begun earlier then finds
    // a different number and drops its image.
    ++_shown;
    // A subscription still held would make awaitRecoveredPhoto return early, or keep listening
    // when the new options ask for no recovery.
    _arrivals.release();
    _image = QImage();
    // resolve returns without setting this when image bytes are given, so an earlier value would
    // remain.
    _showsInitials = false;
    ClinicalAccessibility::mark(this, QAccessible::Graphic, semanticLabel());
    if (resized)
        updateGeometry();
    resolve();
    update();
}

QString PatientAvatar::semanticLabel() const
{
    const QString name = TextUtils::trim(_options.patientName);
    return name.isEmpty() ? QStringLiteral("Patient photo") : QStringLiteral("Patient photo for ") + name;
}

// Takes the first letters of the first and last words: "one two three" gives "OT", "one" gives
// "O", and a blank name gives "P".
QString PatientAvatar::initialsOf(const QString& name)
{
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    const QStringList parts = TextUtils::trim(name).split(spaces, Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return QStringLiteral("P");
    QString out(parts.first().at(0));
    if (parts.size() > 1)
        out += parts.last().at(0);
    return out.toUpper();
}

int PatientAvatar::decodeSizeFor(double radius, double devicePixelRatio)
{
    const double n = std::ceil(2 * radius * devicePixelRatio);
    // Written as a negation so that a NaN also ends here. The cap is applied before the
    // conversion, so a huge value cannot overflow int: radius 24 at ratio 1.5 gives 72, radius 300
    // at 2 gives 512 instead of 1200.
    if (!(n >= 1))
        return 1;
    return int(std::min(n, 512.0));
}

QSize PatientAvatar::sizeHint() const
{
    const int d = int(std::ceil(2 * _options.radius));
    return QSize(d, d);
}

// Tries the recorded path first, then the file named after the patient number. Although const, it
// can start a recovery for each of the two that is missing, so a call is more than a query when
// recoverMissing is set.
std::optional<std::pair<QString, QString>> PatientAvatar::locatePhoto() const
{
    const Environment& e = env();
    try {
        if (!_options.profilePhotoPath.isEmpty()) {
            const QString local = e.toLocalPath ? e.toLocalPath(_options.profilePhotoPath) : _options.profilePhotoPath;
            // An address is answered without a file check and ends the search; resolve tests the
            // same prefix and does not load it.
            if (local.startsWith(QLatin1String("http")))
                return std::make_pair(local, _options.profilePhotoPath);
            if (QFileInfo(local).isFile())
                return std::make_pair(local, _options.profilePhotoPath);
            // The search goes on after asking, so the file named after the patient number can
            // serve meanwhile.
            if (_options.recoverMissing && e.recoverMedia)
                e.recoverMedia(_options.profilePhotoPath);
        }
        const QString root = e.clinicalDataRoot ? e.clinicalDataRoot() : QString();
        // With an empty root the path would begin at "/" and point outside the data folder, so
        // this step is skipped.
        if (!_options.patientNumber.isEmpty() && !root.isEmpty()) {
            const QString legacy = QStringLiteral("patients/profile_photos/") + _options.patientNumber + QStringLiteral(".jpg");
            const QString local = root + QLatin1Char('/') + legacy;
            if (QFileInfo(local).isFile())
                return std::make_pair(local, legacy);
            if (_options.recoverMissing && e.recoverMedia)
                e.recoverMedia(legacy);
        }
    } catch (...) {
        // A failing lookup shows the initials, as a patient without a photo.
    }
    return std::nullopt;
}

void PatientAvatar::resolve()
{
    const int size = decodeSizeFor(_options.radius, devicePixelRatioF());
    if (!_options.imageBytes.isEmpty()) {
        _image = QImage::fromData(_options.imageBytes);
        if (!_image.isNull())
            _image = _image.scaled(size, size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        return;
    }
    // Listening before the recovery is asked for, so that a photo arriving at once is seen.
    if (_options.recoverMissing)
        awaitRecoveredPhoto();
    const auto location = locatePhoto();
    // Initials appear only when no location was found. While a located photo loads, or if it
    // fails, the circle shows its ground and ring alone.
    _showsInitials = !location;
    if (location)
        _arrivals.release();
    // Photo locations that are web addresses come from synced records: they are never
    // fetched, so a record cannot make this device reach out to a server; the circle keeps
    // its ground colour.
    if (!location || location->first.startsWith(QLatin1String("http")) || !env().loadImage)
        return;
    auto* watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, shown = _shown] {
        // setOptions ran while this photo was loading, so the result belongs to earlier options.
        if (shown != _shown) {
            watcher->deleteLater();
            return;
        }
        // result() rethrows an exception stored in the future, which must not leave a function
        // called by Qt's event loop.
        try {
            _image = watcher->result();
        } catch (...) {
            _image = QImage(); // the ground colour only
        }
        watcher->deleteLater();
        update();
    });
    // Set after the connection, so that a future which finishes at once is still reported.
    watcher->setFuture(env().loadImage(location->first, location->second, size));
}

void PatientAvatar::awaitRecoveredPhoto()
{
    const Environment& e = env();
    // resolve can come through here more than once for the same options; one subscription is
    // enough.
    if (!e.subscribeMediaArrived || _arrivals.isHeld())
        return;
    _arrivals = e.subscribeMediaArrived(this, [this](const QString& path) {
        const QString legacy = QStringLiteral("patients/profile_photos/") + _options.patientNumber + QStringLiteral(".jpg");
        // Every arriving media file is reported, so only the two paths that locatePhoto looks for
        // count. Both are built from _options at the time of the call.
        if (path != _options.profilePhotoPath && path != legacy)
            return;
        // Asked once only: the file is there now, or the recovery will say so again.
        _options.recoverMissing = false;
        resolve();
        update();
    });
}

void PatientAvatar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const double r = _options.radius;
    const QRectF circle(width() / 2.0 - r, height() / 2.0 - r, 2 * r, 2 * r);
    const auto circlePath = [&] {
        QPainterPath path;
        path.addEllipse(circle);
        return path;
    };
    // Image bytes take precedence, and are drawn without ground or ring.
    if (!_options.imageBytes.isEmpty()) {
        const QPainterPath clip = circlePath();
        p.setClipPath(clip);
        if (!_image.isNull()) {
            // Covers the circle and is centred on it: a 96 × 48 image in a circle 48 across
            // overhangs 24 on the left and right, which the clip removes.
            const QSizeF s = QSizeF(_image.size()).scaled(circle.size(), Qt::KeepAspectRatioByExpanding);
            p.drawImage(QRectF(circle.center().x() - s.width() / 2, circle.center().y() - s.height() / 2, s.width(), s.height()), _image);
        }
        return;
    }
    const AppTheme& theme = AppTheme::of(this);
    const bool dark = theme.brightness == AppTheme::Brightness::dark;
    const PatientHueFamily& family = PatientHues::familyFor(_options.patientNumber);
    // Without a picture the avatar is its ground and ring, the same picture for every patient of
    // those colours, made once per size and copied (whole device pixels only, so that the copy
    // lands where the strokes would), and the initials drawn over it: a list of many patients
    // keeps a few pictures instead of one for each pair of initials.
    const double dpr = devicePixelRatioF();
    if (_image.isNull() && dpr == std::floor(dpr) && !rect().isEmpty()) {
        // Holds every input of the picture: size, pixel ratio, radius and both colours. Anything
        // new that changes the drawing has to join the key, or avatars would share a wrong
        // picture.
        const QString key = QStringLiteral("patient-avatar-ring:") + QString::number(width()) + u'x'
                            + QString::number(height()) + u'@' + QString::number(int(dpr)) + u':' + QString::number(r) + u':'
                            + QString::number(family.avatarGround(dark).rgba(), 16) + u':'
                            + QString::number(family.avatarRing(dark).rgba(), 16);
        QPixmap picture;
        // The cache may drop entries at any time, so a miss is ordinary and the picture is drawn
        // again.
        if (!QPixmapCache::find(key, &picture)) {
            picture = QPixmap(size() * int(dpr));
            // Lets the painter below work in the widget's own units, so circle needs no scaling.
            picture.setDevicePixelRatio(dpr);
            picture.fill(Qt::transparent);
            QPainter q(&picture);
            q.setRenderHint(QPainter::Antialiasing);
            q.setRenderHint(QPainter::SmoothPixmapTransform);
            q.fillPath(circlePath(), family.avatarGround(dark));
            q.setPen(QPen(family.avatarRing(dark), 2));
            q.setBrush(Qt::NoBrush);
            // A pen 2 wide straddles its line, so the inset of 1 keeps the ring inside the circle:
            // at radius 24 it covers 22 to 24.
            q.drawEllipse(circle.adjusted(1, 1, -1, -1));
            // Painting has to end before the pixmap is shared with the cache.
            q.end();
            QPixmapCache::insert(key, picture);
        }
        p.drawPixmap(0, 0, picture);
        if (_showsInitials) {
            p.setFont(theme.textTheme.titleMedium.withWeight(800).font());
            p.setPen(family.initials(dark));
            ClinicalCentredText::draw(&p, circle, _initials);
        }
        return;
    }
    // Taken with a loaded photo or a fractional pixel ratio. The ground goes first, so it shows
    // through transparent parts of a photo, and the ring goes last, over the photo's edge.
    const QPainterPath clip = circlePath();
    p.fillPath(clip, family.avatarGround(dark));
    if (!_image.isNull()) {
        p.save();
        p.setClipPath(clip);
        const QSizeF s = QSizeF(_image.size()).scaled(circle.size(), Qt::KeepAspectRatioByExpanding);
        p.drawImage(QRectF(circle.center().x() - s.width() / 2, circle.center().y() - s.height() / 2, s.width(), s.height()), _image);
        // Drops the clip, which would otherwise also apply to the ring and the initials.
        p.restore();
    }
    p.setPen(QPen(family.avatarRing(dark), 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(circle.adjusted(1, 1, -1, -1));
    if (_showsInitials) {
        TextStyle style = theme.textTheme.titleMedium.withWeight(800);
        p.setFont(style.font());
        p.setPen(family.initials(dark));
        ClinicalCentredText::draw(&p, circle, initials());
    }
}
