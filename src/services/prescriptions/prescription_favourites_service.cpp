/*
 * Keeps the favourites list in a single text setting. Each save reads and decodes the whole list,
 * puts the new favourite into it and writes it all back. The list logic is in static functions
 * that work on plain values, so only list and save touch the setting.
 */
#include "services/prescriptions/prescription_favourites_service.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"

PrescriptionFavouritesService::PrescriptionFavouritesService(Settings settings) : _settings(std::move(settings)) {}

QList<PrescriptionFavourite> PrescriptionFavouritesService::decode(const std::optional<QString>& text)
{
    // An unset setting, blank text, broken JSON and JSON that is not an array all give an empty
    // list, not an error.
    if (!text || TextUtils::trim(*text).isEmpty())
        return {};
    const JsonReader::Result read = JsonReader::read(text->toUtf8());
    if (!read.ok() || !read.value.isArray())
        return {};
    QList<PrescriptionFavourite> out;
    // An element that is no valid favourite is skipped without losing the rest.
    for (const JsonValue& element : read.value.toArray())
        if (auto favourite = PrescriptionFavourite::tryFromJson(element))
            out << std::move(*favourite);
    return out;
}

QString PrescriptionFavouritesService::encode(const QList<PrescriptionFavourite>& favourites)
{
    JsonArray array;
    for (const PrescriptionFavourite& f : favourites)
        array.append(f.toJson());
    return QString::fromUtf8(JsonWriter::write(array));
}

QList<PrescriptionFavourite> PrescriptionFavouritesService::upsert(const QList<PrescriptionFavourite>& list,
                                                                   const PrescriptionFavourite& favourite)
{
    // "Fever " and "fever" give the same key, so saving one replaces the other.
    const QString key = TextUtils::trim(favourite.name).toLower();
    QList<PrescriptionFavourite> out{favourite};
    for (const PrescriptionFavourite& f : list)
        if (TextUtils::trim(f.name).toLower() != key)
            out << f;
    // The newest is in front, so the cut takes the oldest: a new name on a full list makes 51 and
    // drops the last. Replacing a name already there stays within 50.
    if (out.size() > maxFavourites)
        out.resize(maxFavourites);
    return out;
}

// A read failure is thrown to the caller here, while save turns it into false.
QList<PrescriptionFavourite> PrescriptionFavouritesService::list() const { return decode(_settings.read()); }

bool PrescriptionFavouritesService::save(const PrescriptionFavourite& favourite) const
{
    if (TextUtils::trim(favourite.name).isEmpty())
        return false;
    try {
        // Writing to a closed database stores nothing: that is not a saved favourite.
        if (_settings.isOpen && !_settings.isOpen())
            throw HalvyraError(QStringLiteral("favourites_database_closed"));
        // The list is read before the write and inside the try, so a setting that cannot be read
        // is not overwritten.
        _settings.write(encode(upsert(list(), favourite)));
        return true;
    } catch (...) {
        DebugLog::print(QStringView(), QStringLiteral("[Favourites] save failed: ") +
                                           HalvyraError::typeNameOf(std::current_exception()));
        return false;
    }
}
