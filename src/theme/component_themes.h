/*
 * Describes the look of the controls as plain structs whose default member values supply sizes and
 * timings, while colours start as invalid QColor values until they are filled in. BorderSide is
 * shared for outlines and TextStyle for text. ButtonStyle also makes choices: given a ButtonState,
 * it answers with the colour or border that applies.
 */
#pragma once

#include "theme/text_style.h"

#include <QColor>
#include <QMarginsF>
#include <QSizeF>

#include <optional>

// The settings of the standard controls that the theme styles. Each struct is plain data
// built by AppTheme::themeFor from one palette; sizes are logical pixels.

struct BorderSide {
    QColor color;
    double width = 1.0;
    // Compares colour and width member by member, the width exactly and without a tolerance.
    bool operator==(const BorderSide&) const = default;
};

// Colours of a button in one interaction state.
struct ButtonState {
    // The flags are independent and may hold together, for example pressed and hovered, so the
    // lookups in ButtonStyle must rank them.
    bool disabled = false;
    bool pressed = false;
    bool hovered = false;
    bool focused = false;
};

struct ButtonStyle {
    TextStyle text;
    QColor background;
    QColor disabledBackground;
    QColor foreground;
    QColor disabledForeground;
    QColor pressedOverlay;
    QColor hoverFocusOverlay;
    // An empty optional is not the same as a default BorderSide, which would already have a width
    // of 1.0.
    std::optional<BorderSide> side;            // outlined buttons
    std::optional<BorderSide> focusedSide;     // outlined buttons
    std::optional<BorderSide> disabledSide;    // outlined buttons
    double elevation = 0.0;
    // QMarginsF takes left, top, right, bottom: 20 at the sides, 12 above and below.
    QMarginsF padding{20, 12, 20, 12};
    QSizeF minimumSize{64, 48};
    double radius = 12.0;
    int stateAnimationMs = 120;

    // Disabled outranks the rest: a button both disabled and pressed gets disabledBackground.
    // Pressing, hovering and focus leave this base colour alone and show through overlayFor
    // instead.
    QColor backgroundFor(const ButtonState& s) const { return s.disabled ? disabledBackground : background; }
    QColor foregroundFor(const ButtonState& s) const { return s.disabled ? disabledForeground : foreground; }
    // The overlay laid over the background: pressed wins over hover and focus.
    QColor overlayFor(const ButtonState& s) const;
    // The result may be empty, so test it before dereferencing.
    std::optional<BorderSide> sideFor(const ButtonState& s) const;
};

struct InputDecorationTheme {
    QColor fill;
    QMarginsF contentPadding{16, 15, 16, 15};
    TextStyle labelStyle;
    TextStyle floatingLabelStyle;
    TextStyle hintStyle;
    TextStyle helperStyle;
    TextStyle errorStyle;
    QColor iconColor;
    double radius = 12.0;
    BorderSide enabledSide;
    BorderSide disabledSide;
    BorderSide focusedSide;
    BorderSide errorSide;
    // Focus and error can hold at once, so the pair has a side of its own.
    BorderSide focusedErrorSide;
};

struct CardTheme {
    QColor color;
    QColor shadow;
    double elevation = 1.0;
    double radius = 18.0;
    BorderSide side;
};

struct DialogTheme {
    QColor background;
    double elevation = 8.0;
    QColor shadow;
    double radius = 24.0;
    BorderSide side;
    TextStyle titleStyle;
    TextStyle contentStyle;
    double inset = 16.0;
};

struct BottomSheetTheme {
    QColor background;
    double elevation = 8.0;
    QColor barrier;
    double topRadius = 24.0;
    QColor dragHandle;
    // Width first, then height: a flat bar 40 wide and 4 high.
    QSizeF dragHandleSize{40, 4};
};

struct SnackBarTheme {
    QColor background;
    TextStyle contentStyle;
    QColor actionText;
    QColor disabledActionText;
    double elevation = 6.0;
    double radius = 12.0;
    double inset = 16.0;
};

struct TooltipTheme {
    QColor background;
    double radius = 12.0;
    QMarginsF padding{12, 8, 12, 8};
    TextStyle textStyle;
    int waitMs = 450;
    int showMs = 4000;
};

struct ChipTheme {
    QColor background;
    QColor disabled;
    QColor selected;
    QColor secondarySelected;
    QColor checkmark;
    QColor deleteIcon;
    QMarginsF padding{12, 8, 12, 8};
    BorderSide side;
    // Far beyond half of an ordinary chip's height, so it asks for fully rounded ends rather than
    // giving a literal corner size.
    double radius = 999.0;
    TextStyle labelStyle;
    TextStyle secondaryLabelStyle;
    bool lightBrightnessHint = true;
};

struct SegmentedTheme {
    QColor selectedBackground;
    QColor background;
    QColor selectedForeground;
    QColor foreground;
    BorderSide side;
    QSizeF minimumSize{48, 48};
    TextStyle textStyle;
};

struct ProgressTheme {
    QColor indicator;
    QColor linearTrack;
    QColor circularTrack;
    QColor refreshBackground;
};

struct DividerTheme {
    QColor color;
    double thickness = 1.0;
    double space = 24.0;
};

struct MenuTheme {
    QColor background;
    QColor shadow;
    double elevation = 6.0;
    double radius = 12.0;
    BorderSide side;
    double verticalPadding = 8.0;
    TextStyle itemStyle;
};

struct ScrollbarTheme {
    double thickness = 8.0;
    double hoverThickness = 10.0;
    QColor thumb;
    QColor activeThumb;
    QColor track;
    QColor trackBorder;
    // A thumb proportional to a 400 pixel view over 10000 pixels of content would be 16 long; this
    // floor is 48.
    double minThumbLength = 48.0;
};
