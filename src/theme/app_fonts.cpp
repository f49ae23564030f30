#include "theme/app_fonts.h"

#include "runtime/debug_log.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QResource>
#include <QStringList>

static void initFontResources()
{
    Q_INIT_RESOURCE(halvyra_fonts);
}

namespace {
bool g_loaded = false;
bool g_allLoaded = false;

// A font of the resource as the program's own bytes where the resource stores it as it is
// (the font files are not compressed): the font database then reads the face from the
// program's image instead of keeping a heap copy of every font (2.7 MB, more with the
// growth of the read buffer). A compressed resource is read out as before.
QByteArray fontData(const QString& path)
{
    const QResource resource(path);
    if (resource.isValid() && resource.compressionAlgorithm() == QResource::NoCompression && resource.data())
        return QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()), qsizetype(resource.size()));
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

void AppFonts::ensureLoaded()
{
    if (g_loaded || !QGuiApplication::instance())
        return;
    g_loaded = true;
    initFontResources();
    const QStringList files = QDir(QStringLiteral(":/halvyra/fonts")).entryList({QStringLiteral("*.ttf")}, QDir::Files, QDir::Name);
    QStringList families;
    for (const QString& file : files) {
        const int id = QFontDatabase::addApplicationFontFromData(fontData(QStringLiteral(":/halvyra/fonts/") + file));
        if (id < 0) {
            HV_DEBUG("[Theme] ", QStringLiteral("font_register_failed"));
            continue;
        }
        families << QFontDatabase::applicationFontFamilies(id);
    }
    g_allLoaded = families.contains(latinFamily()) && families.contains(tabularFamily()) && families.contains(devanagariFamily())
        && families.contains(iconFamily());
    if (!g_allLoaded)
        HV_DEBUG("[Theme] ", QStringLiteral("font_family_missing"));
}

bool AppFonts::allLoaded()
{
    ensureLoaded();
    return g_allLoaded;
}
