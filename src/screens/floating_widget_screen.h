#pragma once

#include "runtime/json_value.h"
#include "screens/window_mode_service.h"

#include <QList>
#include <QWidget>
#include <functional>
#include <memory>

class HomeVisitFigures;

// The floating reminder window: a compact list of the patient reminders that are due (five-star
// recalls and today's birthday wishes), the first 15 of them. Opening it turns the program's
// window into a small always-on-top window without a taskbar entry (where the window manager
// allows); leaving it, by either button, gives the window back its normal form and size and
// returns to the dashboard.
class FloatingWidgetScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kShown = 15;

    explicit FloatingWidgetScreen(std::shared_ptr<HomeVisitFigures> figures, QWidget* parent = nullptr);
    ~FloatingWidgetScreen() override;

    bool isLoading() const { return _loading; }
    bool hasFailed() const { return _failed; }
    int total() const { return _total; }
    int shownCount() const { return int(_shown.size()); }
    bool isTruncated() const { return _shown.size() < _total; }
    QString chipText() const;

    // The row's name: "name", else "patient_name", else "Unknown patient".
    static QString nameOf(const JsonObject& row);

    void loadPending();
    void restoreApp();

Q_SIGNALS:
    void loaded();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();

    std::shared_ptr<HomeVisitFigures> _figures;
    bool _loading = true;
    bool _failed = false;
    int _total = 0;
    QList<JsonObject> _shown;
    QWidget* _content = nullptr;
    WindowModeService _windowMode;
};
