#pragma once

#include <QList>
#include <QWidget>

class AppThemeScope;
class ClinicalTextField;

// The design system's component gallery, on sample data only (no clinic record is read): every
// component in a palette chosen on the page, so that staff and developers can check a palette,
// a width or a language by eye in the running program. It is the route "/design-gallery" of
// the clinical application (`halvyra --design-gallery` opens it over the first route). The
// gallery test renders the same surfaces to images.
class ComponentGalleryScreen : public QWidget {
    Q_OBJECT
public:
    // What one page of the gallery shows: the basic components, the composite components, the
    // data table, the queue cards, the bill, the messaging workspace, or a plain page that the
    // dialog, action sheet and snackbar are shown over.
    enum class Surface { page, composites, table, queue, bill, workspace, backdrop };

    // One surface as its screens place it: a scrolling page for the components, the bill view
    // and the workspace filling the route. `dark` names the palette in the page's header;
    // `focusable` receives the text field that the gallery shows focused.
    static QWidget* buildSurface(Surface surface, bool dark, QList<ClinicalTextField*>* focusable = nullptr);

    // The route's page, in the palette of the theme above `parent` until another is chosen.
    explicit ComponentGalleryScreen(bool dark, QWidget* parent = nullptr);

    Surface surface() const { return _surface; }
    bool isDark() const { return _dark; }
    QWidget* surfaceWidget() const { return _surfaceWidget; }
    void showSurface(Surface surface);
    void setDark(bool dark);
    // The modal surfaces on sample data, over the navigator of `context`.
    static void showDialogSample(QWidget* context);
    static void showSheetSample(QWidget* context);
    static void showSnackbarSample(QWidget* context);

private:
    void rebuild();

    AppThemeScope* _scope;
    Surface _surface = Surface::page;
    bool _dark = false;
    QWidget* _surfaceWidget = nullptr;
};
