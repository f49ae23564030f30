#pragma once

#include <QImage>
#include <QString>

// Renders the design system's components to images: the whole component page, and the
// three modal surfaces (dialog, action sheet, snackbar) over a page, for one palette at one
// window width.
namespace ComponentGallery {

enum class Surface { page, dialog, sheet, snackbar, composites, table, queue, bill, workspace800, workspace1000 };
// The surfaces of the composite components, each on a page of its own.
inline constexpr Surface compositeSurfaces[] = {Surface::composites, Surface::table, Surface::queue, Surface::bill, Surface::workspace800,
                                                Surface::workspace1000};

QImage render(Surface surface, bool dark, int width);
QString name(Surface surface, bool dark, int width);
// Every kind of focusable control, unfocused on the left and focused on the right.
QImage renderFocusStates(bool dark);
// Fixes the inputs that would make renders differ between runs (clock, text scale, motion).
void prepareDeterministicRendering();

} // namespace ComponentGallery
