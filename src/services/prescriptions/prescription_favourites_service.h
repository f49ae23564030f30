#pragma once

#include "services/prescriptions/prescription_favourite.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

// The device's favourite prescriptions: one device-local setting
// "prescription_favourites_v1", a compact JSON array, newest first, at most 50. Names are
// compared trimmed and lower-cased: saving under a name that is there replaces that favourite
// and moves it to the front.
class PrescriptionFavouritesService {
public:
    static constexpr int maxFavourites = 50;
    static QString settingKey() { return QStringLiteral("prescription_favourites_v1"); }

    struct Settings {
        // Reads the setting (throws when it cannot be read); none when not set.
        std::function<std::optional<QString>()> read;
        // Writes it (throws on failure).
        std::function<void(const QString& value)> write;
        // False while the clinic database is closed: a save then answers false.
        std::function<bool()> isOpen;
    };

    explicit PrescriptionFavouritesService(Settings settings);

    QList<PrescriptionFavourite> list() const;
    // True when stored. A blank name, a closed database or any failure answer false; the
    // failure is logged by its type, never its text.
    bool save(const PrescriptionFavourite& favourite) const;

    static QList<PrescriptionFavourite> decode(const std::optional<QString>& text);
    static QString encode(const QList<PrescriptionFavourite>& favourites);
    static QList<PrescriptionFavourite> upsert(const QList<PrescriptionFavourite>& list, const PrescriptionFavourite& favourite);

private:
    Settings _settings;
};
