#include "theme/app_fonts.h"

#include "runtime/debug_log.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QStringList>

static void initFontResources()
{
    Q_INIT_RESOURCE(halvyra_fonts);
}

namespace {
bool g_loaded = false;
bool g_allLoaded = false;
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
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/halvyra/fonts/") + file);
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
