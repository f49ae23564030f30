#pragma once

#include "widgets/clinical/clinical_hold.h"

#include <QByteArray>
#include <QFuture>
#include <QImage>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

// A patient's photo in a circle, or the patient's initials on the patient's colour family
// when there is no photo; asks for a recorded photo that is missing on this device to be
// recovered from the clinic's other devices or backups.
class PatientAvatar : public QWidget {
    Q_OBJECT
public:
    // What the avatar needs of the database and media services.
    struct Environment {
        std::function<QString(const QString&)> toLocalPath;   // a stored media path to a local path
        std::function<QString()> clinicalDataRoot;            // empty while not known
        std::function<void(const QString&)> recoverMedia;     // started, never awaited
        // Calls `arrived` (on the context's thread) with the path of every media file that
        // arrives on this device, while the subscription it answers is held.
        std::function<ClinicalHold(QObject* context, std::function<void(const QString& path)> arrived)>
            subscribeMediaArrived;
        // The photo at a local path (stored at `storagePath`) decoded to fit `decodeSize` pixels
        // square, read off the UI thread (none: no photo is read, the circle keeps its colour).
        std::function<QFuture<QImage>(const QString& path, const QString& storagePath, int decodeSize)> loadImage;
    };
    static void setEnvironment(Environment environment);
    static const Environment& environment();

    struct Options {
        QString patientNumber;
        QString patientName;
        QString profilePhotoPath;
        double radius = 24;
        QByteArray imageBytes;
        bool recoverMissing = false;
    };
    explicit PatientAvatar(Options options, QWidget* parent = nullptr);
    // Shows another patient (or another photo) in this circle, as a new avatar would: the photo
    // is looked for again, and a photo still loading for the earlier options is dropped.
    void setOptions(Options options);

    static QString heroTagFor(const QString& id) { return QStringLiteral("patient-hero-") + id; }
    static QString initialsOf(const QString& name);
    // ⌈2 × radius × device pixel ratio⌉ within 1..512.
    static int decodeSizeFor(double radius, double devicePixelRatio);
    // The photo's location (absolute path or URL, stored path), or none.
    std::optional<std::pair<QString, QString>> locatePhoto() const;

    QString initials() const { return _initials; }
    QString semanticLabel() const;
    bool showsInitials() const { return _showsInitials; }
    bool hasImage() const { return !_image.isNull(); }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void resolve();

    void awaitRecoveredPhoto();

    Options _options;
    QString _initials;  // of the name shown
    bool _showsInitials = false;
    ClinicalHold _arrivals;
    QImage _image;
    // Counts the options shown, so that a photo loaded for earlier ones is not shown.
    quint64 _shown = 0;
};
