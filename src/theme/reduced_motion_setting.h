#pragma once

#include <optional>

// Whether the platform asks for reduced motion. Qt 6.4 exposes no such accessibility
// setting, so it is read where the desktop keeps it: Windows' "Show animations in Windows"
// (SPI_GETCLIENTAREAANIMATION), GNOME's org.gnome.desktop.interface enable-animations, or
// HALVYRA_REDUCED_MOTION=1 in the environment. The value is read once per run; tests and
// the application may fix it with `setOverride`.
class ReducedMotionSetting {
public:
    static bool platformAsksReducedMotion();
    static void setOverride(std::optional<bool> reduced);

private:
    static bool probe();
};
