#pragma once

// The one haptic cue of the application. Desktop platforms have no haptics, so the cue
// does nothing here; callers still call it where a touch device would feel it.
class ClinicalHaptics {
public:
    static void armed();
    static bool active() { return false; }
    // How often the cue was asked for since the start (what a touch device would have felt).
    static int armedCount();
};
