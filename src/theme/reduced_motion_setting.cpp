/*
 * Decides whether motion should be reduced, trying an override first, then a cached answer, then a
 * probe of the environment and the desktop. The probe's answer stays in g_probed, so later desktop
 * changes go unnoticed. setOverride takes effect on the next call, and an empty optional brings
 * back the probed answer.
 */
#include "theme/reduced_motion_setting.h"

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QtGlobal>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {
std::optional<bool> g_override;
std::optional<bool> g_probed;
} // namespace

void ReducedMotionSetting::setOverride(std::optional<bool> reduced)
{
    g_override = reduced;
}

bool ReducedMotionSetting::platformAsksReducedMotion()
{
    if (g_override)
        return *g_override;
    if (!g_probed)
        g_probed = probe();
    return *g_probed;
}

bool ReducedMotionSetting::probe()
{
    const QByteArray env = qgetenv("HALVYRA_REDUCED_MOTION");
    // A non-empty variable settles the matter: 0 means full motion, without asking the desktop.
    if (!env.isEmpty())
        return env == "1" || env.toLower() == "true";
#ifdef Q_OS_WIN
    BOOL animations = TRUE;
    if (SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &animations, 0))
        return animations == FALSE;
    return false;
#else
    // GNOME (and desktops that share its settings) store the switch in GSettings; reading
    // it once at start-up through the gsettings tool avoids linking GIO into the UI.
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    if (tool.isEmpty())
        return false;
    QProcess process;
    process.start(tool, {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"),
                         QStringLiteral("enable-animations")});
    // This blocks the caller, hence the half-second limit; a timeout counts as no request.
    if (!process.waitForFinished(500)) {
        process.kill();
        process.waitForFinished(100);
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return false;
    // The sense is inverted: the setting says whether animations are enabled. Trimming removes the
    // trailing newline.
    return process.readAllStandardOutput().trimmed() == "false";
#endif
}
