/*
 * Drives the front desk's program in a shown window and checks that its pages can be read, reached
 * by keyboard and kept in place while data changes under them. A Walk builds one program in one
 * palette, lets FrontDeskDay seed its database and opens Home; each Stop then presses its way from
 * Home to one surface and returns the widget to examine. The walking test gathers findings from
 * the accessibility probe and from the pixels of a window grab, while the sheet tests compare
 * rectangles taken before and after a change. Background reads reach the widgets through the event
 * loop, so presses and measurements rely on settle, quiesce and waitUntil.
 */
#include "screens/front_desk_program.h"

#include "screens/csv_import/csv_import_preview_screen.h"
#include "screens/front_desk/opd_queue_screen.h"
#include "screens/front_desk/queue_display_screen.h"
#include "screens/front_desk/queue_display_window.h"
#include "screens/front_desk/todays_appointments_screen.h"
#include "screens/directory/admin_dashboard_screen.h"
#include "screens/patient_hub/patient_detail_screen.h"
#include "screens/settings/settings_screen.h"
#include "services/local_db/local_db_record_families.h"
#include "services/patients/patient_records.h"
#include "services/visits/appointment_records.h"
#include "support/accessibility_probe.h"
#include "theme/clinical_contrast.h"
#include "utils/clinic_date_time.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <future>
#include <gtest/gtest.h>

using front_desk_program::FrontDeskProgram;

namespace front_desk_walk {

// Alternates between waiting for the global thread pool and delivering events, because a finished
// read may hand its result to this thread, and handling that result may start another read. Four
// rounds cover short chains of this kind. Nothing here waits for a timer or a particular state, so
// a caller that knows its end state waits for that first.
void quiesce()
{
    for (int i = 0; i < 4; ++i) {
        QThreadPool::globalInstance()->waitForDone();
        FrontDeskProgram::settle();
    }
}

// Gives the place in the window's logical pixels. The legibility checks use it directly to index a
// window grab, which fits when one logical pixel is one image pixel.
QRect inWindow(const QWidget* w)
{
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

// The assertion leaves this function alone: a null target records a failure and presses nothing,
// and the caller carries on.
void click(QWidget* w)
{
    ASSERT_TRUE(w);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    FrontDeskProgram::settle();
}

// The shown control of `root` that staff read as `label`.
QWidget* shownNamed(QWidget* root, const QString& label)
{
    // The first match in child order wins. Buttons must match the whole label, but a card matches
    // on the start of its accessible name, so "Queue" also finds a card whose name goes on after
    // that word.
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisible() || !w->isEnabled())
            continue;
        if (auto* b = qobject_cast<ClinicalButton*>(w); b && b->label() == label)
            return b;
        if (auto* card = qobject_cast<ClinicalCard*>(w); card && AccessibilityProbe::accessibleName(card).startsWith(label))
            return card;
        if (qobject_cast<QAbstractButton*>(w) && AccessibilityProbe::accessibleName(w) == label)
            return w;
    }
    return nullptr;
}

// Several widgets may share an object name, as the patient cards do; the first visible one is
// taken. Unlike shownNamed, this does not ask whether the widget is enabled.
QWidget* shownObject(QWidget* root, const QString& name)
{
    for (QWidget* w : root->findChildren<QWidget*>(name))
        if (w->isVisible())
            return w;
    return nullptr;
}

// The colour most of `rect` is painted in, leaving out the pixels of the text's own colour.
QColor groundIn(const QImage& image, const QRect& rect, const QColor& text)
{
    QHash<QRgb, int> seen;
    QRgb best = 0;
    int bestCount = -1;
    const QRect r = rect.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb px = image.pixel(x, y);
            // A pixel of the text's own colour has a ratio of 1.0 and is left out, as is one of
            // nearly the same luminance. Blended glyph edges stay in, but they are spread over
            // many shades and so seldom outnumber the ground.
            if (ClinicalContrast::ratio(QColor(px), text) < 1.1)
                continue;
            const int n = ++seen[px];
            if (n > bestCount) {
                bestCount = n;
                best = px;
            }
        }
    // No pixel was counted when the rectangle misses the image or everything in it is close to the
    // text's colour. Returning that colour makes the caller measure about 1:1 and report it,
    // rather than pass a label that cannot be seen.
    return bestCount < 0 ? text : QColor(best);
}

// Blends a translucent colour onto an opaque ground, channel by channel: black at alpha 0.5 over
// white gives 0.5 in each channel. The ground's own alpha is not taken into account.
QColor over(const QColor& top, const QColor& ground)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + ground.redF() * (1 - a)), float(top.greenF() * a + ground.greenF() * (1 - a)),
                            float(top.blueF() * a + ground.blueF() * (1 - a)));
}

// The whole of `w` shows inside `root`, unclipped by a scroll view.
bool wholeInView(const QWidget* w)
{
    // A zero-sized widget has an empty region whose bounds equal its rect, hence the separate test
    // for empty. Comparing bounds means that a widget cut at an edge is refused, while one covered
    // only in its middle still counts.
    return !w->visibleRegion().isEmpty() && w->visibleRegion().boundingRect() == w->rect();
}

// What a reader of `root` meets: every label's text 4.5:1 from the ground it is drawn on (from
// the label's own colour), the words of buttons and chips 4.5:1 from their fill (from the drawn
// pixels), and the "Next visit" strip's edge 3:1 from the card it lies on.
QStringList legibilityFindings(QWidget* root)
{
    QStringList out;
    // Focus and hover can change what is painted, so focus is dropped and the pointer is moved to
    // the window's corner before the picture is taken.
    for (QWidget* w = root; w; w = w->parentWidget())
        if (QWidget* f = w->window()->focusWidget()) {
            f->clearFocus();
            break;
        }
    QTest::mouseMove(root->window(), QPoint(1, 1));
    FrontDeskProgram::settle();
    // One grab of the whole window serves every check below. This format gives each pixel the same
    // full alpha, so equal colours are equal keys when groundIn counts them.
    const QImage image = root->window()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // A widget cut by a scroll view is left out because its rectangle would take in pixels of
    // whatever is drawn beside it. Disabled widgets are not measured either.
    const auto shown = [root](const QWidget* w) { return w->isVisibleTo(root->window()) && w->isEnabled() && wholeInView(w); };
    for (ClinicalTextLabel* label : root->findChildren<ClinicalTextLabel*>()) {
        if (!shown(label) || label->text().trimmed().isEmpty() || label->width() < 4 || label->height() < 4)
            continue;
        const QColor declared = label->resolvedStyle().color.value_or(QColor(Qt::black));
        const QRect r = inWindow(label);
        const QColor ground = groundIn(image, r, declared);
        // The label's declared colour is used because thin, smoothed glyphs may have no pixel at
        // full strength. A translucent colour is first blended with the ground found. For example,
        // #777777 on white comes to about 4.48:1, under the 4.5 limit, and is reported.
        const double ratio = ClinicalContrast::ratio(over(declared, ground), ground);
        if (ratio < ClinicalContrast::kText)
            out.append(QStringLiteral("text %1:1 (%2 on %3) on ").arg(ratio, 0, 'f', 2).arg(declared.name(), ground.name())
                       + AccessibilityProbe::describe(label) + QStringLiteral(" \"") + label->text().left(40) + u'"');
    }
    // Takes the pixel that contrasts most with the fill as the colour of the words, so a single
    // strong pixel is enough to pass. The inset keeps the outline and the corners out of the
    // search, since they could contrast more than the words do. With an inset of 6, a button 40
    // high is searched over 28 rows, and one 19 high leaves 7 and is skipped.
    const auto drawnWords = [&](QWidget* w, int inset) {
        const QRect r = inWindow(w).adjusted(inset, inset, -inset, -inset);
        if (r.width() < 8 || r.height() < 8)
            return;
        const QColor ground = groundIn(image, r, QColor(1, 2, 3));
        double best = 1;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                best = std::max(best, ClinicalContrast::ratio(QColor(image.pixel(x, y)), ground));
        if (best < ClinicalContrast::kText)
            out.append(QStringLiteral("words %1:1 on ").arg(best, 0, 'f', 2) + AccessibilityProbe::describe(w));
    };
    for (ClinicalButton* button : root->findChildren<ClinicalButton*>())
        if (shown(button) && button->isActionEnabled() && !button->isBusy() && !button->label().isEmpty())
            drawnWords(button, 6);
    for (ClinicalStatusChip* chip : root->findChildren<ClinicalStatusChip*>())
        if (shown(chip))
            drawnWords(chip, 2);
    for (QWidget* strip : root->findChildren<QWidget*>(QStringLiteral("queue-follow-up"))) {
        if (!shown(strip))
            continue;
        // The card's colour is read 3 pixels to the left of the strip at mid-height, and the edge
        // is the strongest of the strip's first three columns. For a strip starting at x = 40,
        // that is column 37 against columns 40, 41 and 42. The strip therefore has to lie at least
        // 3 pixels in from the window's left side.
        const QRect r = inWindow(strip);
        const int cy = r.center().y();
        const QColor ground(image.pixel(r.left() - 3, cy));
        double best = 1;
        for (int x = r.left(); x < r.left() + 3; ++x)
            best = std::max(best, ClinicalContrast::ratio(QColor(image.pixel(x, cy)), ground));
        if (best < ClinicalContrast::kBoundary)
            out.append(QStringLiteral("strip boundary %1:1 on ").arg(best, 0, 'f', 2) + AccessibilityProbe::describe(strip));
    }
    return out;
}

// The keyboard, naming and control-boundary checks of the window, about `root` alone: a page
// behind a dialog or a sheet lies under the scrim and is out of the keyboard's reach there.
QStringList probeFindings(QWidget* root)
{
    QWidget* window = root->window();
    // The probe is given the whole window, and its findings come back as plain strings. They are
    // tied to widgets afterwards, through the descriptions contained in them.
    AccessibilityProbe probe(window);
    const QStringList all = probe.findings();
    QSet<QString> inside, outside;
    for (QWidget* w : window->findChildren<QWidget*>())
        (w == root || root->isAncestorOf(w) ? inside : outside).insert(AccessibilityProbe::describe(w));
    QStringList out;
    for (const QString& finding : all) {
        bool behind = false;
        // A finding is dropped when it contains a description that occurs only outside `root`. If
        // a widget inside is described in the same words, the finding is kept, so doubt leads to a
        // report. A finding that names no widget is kept as well.
        for (const QString& d : outside)
            if (!inside.contains(d) && finding.contains(d))
                behind = true;
        if (!behind)
            out.append(finding);
    }
    return out;
}

// The front desk's day: three patients booked today (one with a next visit), all three arrived
// and given a queue number.
struct FrontDeskDay {
    explicit FrontDeskDay(FrontDeskProgram& program) : db(program.clinic.db())
    {
        asha = patient(QStringLiteral("Asha Rao"), QStringLiteral("9876543210"));
        ravi = patient(QStringLiteral("Ravi Kumar"), QStringLiteral("9822012345"));
        meera = patient(QStringLiteral("Meera Iyer"), QStringLiteral("9811122233"));
        // The day is taken from the test clinic's clock, not the machine's, so the bookings follow
        // the clock that the waiting-room stop later moves.
        const QDate today = ClinicDateTime::now(*program.clinic.clock).toLocal().date();
        book(QStringLiteral("asha-today"), asha, QStringLiteral("Asha Rao"), today, 9);
        book(QStringLiteral("ravi-today"), ravi, QStringLiteral("Ravi Kumar"), today, 10, 30);
        book(QStringLiteral("meera-today"), meera, QStringLiteral("Meera Iyer"), today, 11);
        // This visit is left out of the loop below, so it gets neither an arrival nor a queue
        // number and remains Ravi's next visit.
        book(QStringLiteral("ravi-next"), ravi, QStringLiteral("Ravi Kumar"), today.addDays(14), 10, 30);
        // Three numbers are issued here, and the waiting-room stop depends on that count: after
        // three calls it expects 3 to be serving and nobody to be next.
        for (const char* id : {"asha-today", "ravi-today", "meera-today"}) {
            db.records().appointments().updateAppointmentStatus(QString::fromLatin1(id), QStringLiteral("arrived"));
            db.records().appointments().issueQueueToken(QString::fromLatin1(id));
        }
    }
    // Returns the identifier given by createPatient, which book then takes as its `number`.
    QString patient(const QString& name, const QString& phone)
    {
        return db.patients().createPatient({{QStringLiteral("patient_name"), name}, {QStringLiteral("mobile_number"), phone}});
    }
    void book(const QString& id, const QString& number, const QString& name, QDate day, int hour, int minute = 0)
    {
        AppointmentRecords::NewAppointment a;
        a.id = id;
        a.patientId = number;
        a.patientName = name;
        a.date = ClinicDateTime::local(day.year(), day.month(), day.day(), hour, minute);
        // The time is stored as padded text beside the date: hour 9 becomes "09:00", and hour 10
        // with minute 30 becomes "10:30".
        a.appointmentTime = QStringLiteral("%1:%2").arg(hour, 2, 10, QLatin1Char('0')).arg(minute, 2, 10, QLatin1Char('0'));
        // The insert needs a binding captured beforehand. Without one the assertion ends this
        // function before anything is written.
        const auto binding = db.records().captureBinding();
        ASSERT_TRUE(binding.has_value());
        db.records().appointments().insertAppointment(a, *binding);
    }
    LocalDbService& db;
    QString asha, ravi, meera;
};

}  // namespace front_desk_walk

namespace front_desk_walk {

// A patient file with good rows and bad ones, as a clinic brings it.
const QByteArray kPatientFile = QByteArrayLiteral(
    "Name,Mobile,Date of birth,Gender,Email\r\n"
    "Kiran Shah,9876500001,12/05/1984,Female,kiran@example.com\r\n"
    "Zoya Khan,9876500002,03/11/1990,Female,\r\n"
    ",9876500003,01/01/1980,Male,\r\n"
    "Dev Patel,12345,31/02/1990,X?,not-an-email\r\n");

// One program per palette, opened on Home; each stop starts from Home again.
class Walk {
public:
    // The picker captures `this` and reads patientFile when the import is pressed, not when the
    // window is built. That matters because patientFile is declared after the program and does not
    // exist yet while the program's constructor installs the callback.
    explicit Walk(bool dark)
        : program(dark, [this](MeltarisApp::Callbacks& c) { c.directory.pickImportFile = [this](QWidget*) { return patientFile; }; }),
          day(program)
    {
        patientFile = program.clinic.dir.filePath(QStringLiteral("patients.csv"));
        QFile file(patientFile);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(kPatientFile) == kPatientFile.size());
        // Closing writes out what is still buffered, so a later import reads the whole file.
        file.close();
        home = program.home();
    }
    // The display window is not one of the navigator's pages. It is deleted here because this body
    // runs before the members are destroyed, and the clinic database goes with them.
    ~Walk()
    {
        if (QueueDisplayWindow* open = QueueDisplayWindow::current())
            delete open;
    }
    ClinicalNavigator* nav() const { return program.app->navigator(); }
    QWidget* top() const { return nav()->topRoute(); }
    // Restores the starting surface but not the data: calls, and the clock moved by an earlier
    // stop, carry over to the stops after it.
    void backHome()
    {
        if (QueueDisplayWindow* open = QueueDisplayWindow::current())
            delete open;
        // The last route is Home and stays. The loop counts on each pop having lowered routeCount
        // by the time it is read again.
        while (nav()->routeCount() > 1)
            nav()->pop();
        // A message the last stop showed has gone by the time staff look at the next page.
        if (ClinicalSnackbarController* snack = ClinicalSnackbar::current(program.window.get()))
            snack->dismiss();
        quiesce();
    }
    // The page that a press opened, once its reads have landed.
    template <typename T = QWidget>
    T* opened(QWidget* from, const std::function<bool(T*)>& ready = nullptr)
    {
        T* page = nullptr;
        waitUntil([&] {
            FrontDeskProgram::settle();
            // Comparing with `from` keeps the page that was pressed from being taken for the new
            // one, above all when T is plain QWidget. The result is null if the top route is still
            // `from` or is not a T when the waiting ends.
            page = top() != from ? qobject_cast<T*>(top()) : nullptr;
            return page && (!ready || ready(page));
        });
        quiesce();
        return page;
    }
    // Gives null when the top route is not a sheet or no row has exactly this name; click then
    // records the failure.
    QWidget* sheetRow(const QString& label)
    {
        auto* sheet = qobject_cast<ClinicalActionSheet*>(top());
        if (!sheet)
            return nullptr;
        for (QAbstractButton* row : sheet->rows())
            if (AccessibilityProbe::accessibleName(row) == label)
                return row;
        return nullptr;
    }
    // Opens the first visible card in the directory, whichever patient that is, so callers should
    // not count on a particular one. It waits for the record view as well as for the load, because
    // the quick actions are pressed next.
    PatientDetailScreen* hub()
    {
        click(shownNamed(home, QStringLiteral("Patients")));
        auto* directory = opened<AdminDashboardScreen>(home, [](AdminDashboardScreen* d) { return !d->isLoading(); });
        click(shownObject(directory, QStringLiteral("patient-card")));
        return opened<PatientDetailScreen>(directory, [](PatientDetailScreen* h) {
            return !h->isLoading() && h->shownView() == QLatin1String("record");
        });
    }

    // Home's "Patient communication", and on its menu the tile `tile` when one is named.
    QWidget* messaging(const QString& tile = QString())
    {
        click(shownNamed(home, QStringLiteral("Patient communication")));
        QWidget* menu = opened(home);
        if (tile.isEmpty())
            return menu;
        // The tile's short name completes an object name: "hub" looks for "messaging-tile-hub".
        click(shownObject(menu, QStringLiteral("messaging-tile-") + tile));
        return opened(menu);
    }

    // The order of these two matters: `day` keeps a reference to the program's database, so it
    // must be built after the program and destroyed before it.
    FrontDeskProgram program;
    FrontDeskDay day;
    QString patientFile;  // what the directory's "Import CSV" picks
    HomeScreen* home = nullptr;
};

// The name does more than label findings: the walking test compares it to choose which screenshots
// to save and builds file names from it, so a renamed stop needs those comparisons changed too.
struct Stop {
    const char* name;
    std::function<QWidget*(Walk&)> open;  // the surface staff now look at
};

// Does nothing unless the variable names a folder. The result of the save is not checked, so a
// missing picture does not fail a test.
void saveShot(QWidget* w, const QString& name)
{
    const QString dir = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    w->grab().save(dir + u'/' + name + QStringLiteral(".png"));
}

// The list is built once and serves both palettes, so a stop keeps no state of its own and works
// through the Walk it is given. Order counts: the OPD queue is examined while patients are still
// waiting, before the waiting-room stop calls them all.
const QList<Stop>& frontDeskStops()
{
    static const QList<Stop> stops{
        {"Home", [](Walk& w) -> QWidget* { return w.home; }},
        {"Home's menu",
         [](Walk& w) -> QWidget* {
             click(shownObject(w.home, QStringLiteral("home-menu")));
             return w.top();
         }},
        {"Today's appointments",
         [](Walk& w) -> QWidget* {
             click(shownObject(w.home, QStringLiteral("home-hero")));
             auto* day = w.opened<TodaysAppointmentsScreen>(w.home, [](TodaysAppointmentsScreen* s) { return !s->isLoading(); });
             // The loading state went with the load: it does not stand above the cards.
             for (ClinicalTextLabel* label : day->findChildren<ClinicalTextLabel*>())
                 EXPECT_FALSE(label->isVisibleTo(day) && label->text() == QStringLiteral("Loading today\u2019s appointments"));
             return day;
         }},
        {"OPD queue",
         [](Walk& w) -> QWidget* {
             click(shownNamed(w.home, QStringLiteral("Queue")));
             return w.opened<OpdQueueScreen>(w.home, [](OpdQueueScreen* q) { return q->isLoaded(); });
         }},
        {"Waiting-room display",
         [](Walk& w) -> QWidget* {
             click(shownNamed(w.home, QStringLiteral("Queue")));
             auto* queue = w.opened<OpdQueueScreen>(w.home, [](OpdQueueScreen* q) { return q->isLoaded(); });
             // The three calls use up the three numbers and leave the clock 15 minutes later.
             // Waiting until the queue is no longer busy matters because shownNamed skips disabled
             // controls and the next press must find its button.
             for (int call = 0; call < 3; ++call) {
                 w.program.clinic.clock->set(w.program.clinic.clock->now().plusSeconds(5 * 60));  // a consult later
                 click(shownNamed(queue, QStringLiteral("Call the next patient")));
                 waitUntil([&] { quiesce(); return !queue->isBusy(); });
             }
             click(shownNamed(queue, QStringLiteral("Show the waiting-room display")));
             // The display is a window of its own, so `opened`, which watches the navigator's top
             // route, cannot find it. Waiting for the first load keeps the checks below from
             // reading a display with no data.
             QueueDisplayWindow* display = nullptr;
             waitUntil([&] {
                 FrontDeskProgram::settle();
                 display = QueueDisplayWindow::current();
                 return display && display->display()->loadShown() >= 1;
             });
             display->resize(1280, 720);
             quiesce();
             EXPECT_EQ(display->display()->servingText(), QStringLiteral("3"));
             EXPECT_TRUE(display->display()->nextTokens().isEmpty());
             return display;
         }},
        {"Billing",
         [](Walk& w) -> QWidget* {
             click(shownNamed(w.home, QStringLiteral("Billing")));
             // With no type or readiness test, any new top route is accepted here, and the quiesce
             // inside `opened` is what gives its reads time to land.
             return w.opened(w.home);
         }},
        {"Patients", [](Walk& w) -> QWidget* {
             click(shownNamed(w.home, QStringLiteral("Patients")));
             return w.opened<AdminDashboardScreen>(w.home, [](AdminDashboardScreen* d) { return !d->isLoading(); });
         }},
        {"CSV import preview",
         [](Walk& w) -> QWidget* {
             click(shownNamed(w.home, QStringLiteral("Patients")));
             auto* directory = w.opened<AdminDashboardScreen>(w.home, [](AdminDashboardScreen* d) { return !d->isLoading(); });
             click(shownObject(directory, QStringLiteral("directory-import")));
             return w.opened<CsvImportPreviewScreen>(directory, [](CsvImportPreviewScreen* p) { return !p->analysing(); });
         }},
        {"Patient hub", [](Walk& w) -> QWidget* { return w.hub(); }},
        {"Bill form",
         [](Walk& w) -> QWidget* {
             QWidget* hub = w.hub();
             click(shownObject(hub, QStringLiteral("quick-generate-bill")));
             return w.opened(hub);
         }},
        {"Booking a visit",
         [](Walk& w) -> QWidget* {
             QWidget* hub = w.hub();
             click(shownObject(hub, QStringLiteral("quick-new-appointment")));
             // Two surfaces are stacked: the sheet over the hub, then the dialog over the sheet.
             // Each wait is given the surface that was pressed, so the sheet is not mistaken for
             // the dialog.
             QWidget* sheet = w.opened<ClinicalActionSheet>(hub);
             click(w.sheetRow(QStringLiteral("Choose a date")));
             return w.opened<ClinicalDialog>(sheet);
         }},
        {"Patient communication", [](Walk& w) -> QWidget* { return w.messaging(); }},
        {"Messaging hub", [](Walk& w) -> QWidget* { return w.messaging(QStringLiteral("hub")); }},
        {"Patient recall", [](Walk& w) -> QWidget* { return w.messaging(QStringLiteral("recall")); }},
        {"Settings",
         [](Walk& w) -> QWidget* {
             click(shownObject(w.home, QStringLiteral("home-menu")));
             click(w.sheetRow(QStringLiteral("Settings")));
             // The menu sheet already differs from Home, but it fails the cast to SettingsScreen,
             // so the wait goes on until Settings itself is on top and loaded.
             return w.opened<SettingsScreen>(w.home, [](SettingsScreen* s) { return s->state().loaded; });
         }},
    };
    return stops;
}

}  // namespace front_desk_walk

// Every screen of the front desk's day, reached as staff reach it, in both palettes: each label's
// text stands 4.5:1 from its ground and each button's and chip's words 4.5:1 from their fill;
// inputs, outlines, chips, check boxes and the "Next visit" strip stand 3:1 from theirs; every
// control is reached by Tab and Shift+Tab, is named for a screen reader and shows its focus.
using namespace front_desk_walk;

TEST(FrontDeskScreens, EveryScreenReadsAndAnswersTheKeyboardInBothPalettes)
{
    QStringList findings;
    // Each palette gets its own program and database, so the patients called in the light round
    // are waiting again in the dark one.
    for (bool dark : {false, true}) {
        Walk walk(dark);
        ASSERT_TRUE(walk.home);
        const QString palette = dark ? QStringLiteral("dark") : QStringLiteral("light");
        for (const Stop& stop : frontDeskStops()) {
            walk.backHome();
            QWidget* shown = stop.open(walk);
            if (!shown) {
                // A page that fails to open becomes a finding and the walk continues, so one run
                // reports on the remaining stops as well.
                findings.append(palette + u' ' + QString::fromLatin1(stop.name) + QStringLiteral(": did not open"));
                continue;
            }
            if (dark && QString::fromLatin1(stop.name) == QLatin1String("Today's appointments"))
                saveShot(shown->window(), QStringLiteral("todays-appointments-dark"));
            if (!dark && QString::fromLatin1(stop.name) == QLatin1String("Waiting-room display"))
                saveShot(shown->window(), QStringLiteral("queue-display-after-three-calls"));
            // This only has an effect when the screenshot folder is set too. Spaces become hyphens
            // and apostrophes go: in the dark round "Home's menu" is saved as
            // "dark-Homes-menu.png".
            if (qEnvironmentVariableIsSet("HALVYRA_WALK_SHOTS"))
                saveShot(shown->window(), palette + u'-' + QString::fromLatin1(stop.name).replace(u' ', u'-').remove(u'\''));
            QStringList here = probeFindings(shown) + legibilityFindings(shown);
            // Repeated cards can give the same finding several times; one of each is kept per
            // stop.
            here.removeDuplicates();
            for (const QString& f : here)
                findings.append(palette + u' ' + QString::fromLatin1(stop.name) + QStringLiteral(": ") + f);
        }
    }
    EXPECT_TRUE(findings.isEmpty()) << findings.size() << " findings\n" << findings.join(u'\n').toStdString();
}

namespace front_desk_walk {

// Home's figures held back until the test lets them through, so that a sheet is open when they
// land (the dashboard rebuilds under it).
struct HeldHomeData final : HomeDashboardData {
    // The methods that call hold block their own thread until the gate opens, so they have to be
    // reached from worker threads; on the window's thread the test could not go on to open it. The
    // tutorial, log-out and figures calls pass straight through to `inner`.
    std::shared_ptr<HomeDashboardData> inner;
    std::shared_future<void> gate;
    void hold() const
    {
        // Without a gate nothing is held. Once the gate has opened it stays open, so later reads
        // pass at once.
        if (gate.valid())
            gate.wait();
    }
    bool isCurrentUserAdmin() override { return hold(), inner->isCurrentUserAdmin(); }
    int pendingAccessRequests() override { return hold(), inner->pendingAccessRequests(); }
    HomeBackupState loadHomeBackupState() override { return hold(), inner->loadHomeBackupState(); }
    QString clinicName() override { return hold(), inner->clinicName(); }
    QString deviceName() override { return hold(), inner->deviceName(); }
    std::optional<int> registrationDaysRemaining() override { return hold(), inner->registrationDaysRemaining(); }
    bool hasSeenTutorial() override { return inner->hasSeenTutorial(); }
    void markTutorialSeen() override { inner->markTutorialSeen(); }
    void logOut() override { inner->logOut(); }
    HomeVisitFigures& figures() override { return inner->figures(); }
};

// Where a sheet and each of its choices lie in the window.
QList<QRect> placeOf(ClinicalActionSheet* sheet)
{
    // The sheet itself comes first and its rows follow; the placement test relies on this when it
    // takes the first entry as the sheet.
    QList<QRect> out{inWindow(sheet)};
    for (QAbstractButton* row : sheet->rows())
        out.append(inWindow(row));
    return out;
}

// Rectangles are compared as text so that a failed check prints readable places, such as "0,620
// 1400x280". A row added or lost also makes the texts differ.
QString text(const QList<QRect>& rects)
{
    QStringList parts;
    for (const QRect& r : rects)
        parts.append(QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()));
    return parts.join(QStringLiteral("; "));
}

}  // namespace front_desk_walk

// A sheet stays where it opened while what is behind it changes: Home's figures landing after
// it is shown (the dashboard rebuilds), the pointer passing over its choices, the palette
// switching with its animation, and on a short window as on a tall one. Its choices never move
// under the pointer between the moment it shows and the moment one is pressed.
TEST(FrontDeskScreens, ASheetKeepsItsPlaceFromTheMomentItShows)
{
    for (const QSize size : {QSize(1400, 900), QSize(800, 600)}) {
        for (bool dark : {false, true}) {
            std::promise<void> release;
            auto held = std::make_shared<HeldHomeData>();
            held->gate = release.get_future().share();
            FrontDeskProgram program(dark, [&](MeltarisApp::Callbacks& c) {
                // The real data is wrapped before the window is built from the callbacks, so even
                // Home's first reads wait at the gate.
                held->inner = c.home;
                c.home = held;
            });
            program.window->resize(size);
            HomeScreen* home = nullptr;
            // program.home() cannot be used here: it waits for the backup state and the admin
            // flag, and both are still held back. Being visible is all that can be asked of Home
            // at this point.
            waitUntil([&] {
                FrontDeskProgram::settle();
                home = program.app->findChild<HomeScreen*>();
                return home && home->isVisible();
            });
            FrontDeskProgram::settle();
            click(shownObject(home, QStringLiteral("home-menu")));
            auto* sheet = qobject_cast<ClinicalActionSheet*>(program.app->navigator()->topRoute());
            ASSERT_TRUE(sheet);
            const QList<QRect> shown = placeOf(sheet);
            const QString where = QStringLiteral("%1x%2 %3").arg(size.width()).arg(size.height()).arg(dark ? "dark" : "light");

            release.set_value();
            waitUntil([&] {
                FrontDeskProgram::settle();
                // Both values come from held reads, so together they show that the released data
                // has reached Home before the sheet is measured again.
                return home->backupState() != HomeBackupState::checking && home->isAdmin();
            });
            quiesce();
            EXPECT_EQ(text(placeOf(sheet)), text(shown)) << where.toStdString() << ", after Home's figures landed";

            for (QAbstractButton* row : sheet->rows()) {
                QTest::mouseMove(row, row->rect().center());
                FrontDeskProgram::settle();
            }
            EXPECT_EQ(text(placeOf(sheet)), text(shown)) << where.toStdString() << ", with the pointer over its choices";

            program.scope->setDark(!dark, true);
            waitUntil([&] {
                FrontDeskProgram::settle();
                // The place is compared after the animation ends, when the new palette has been
                // applied in full.
                return !program.scope->isAnimating();
            });
            quiesce();
            EXPECT_EQ(text(placeOf(sheet)), text(shown)) << where.toStdString() << ", after the palette switched";

            // The sheet lies at the foot of the window, whole.
            EXPECT_EQ(shown.first().bottom(), program.window->height() - 1) << where.toStdString();
            // QRect counts its bottom row inclusively, so a sheet at the foot of a window 900 high
            // ends at 899. With the foot fixed there, a sheet taller than the window would have a
            // negative top.
            EXPECT_GE(shown.first().top(), 0) << where.toStdString();
        }
    }
}

// The record's panes scroll over the page's own ground in the dark palette too (they showed the
// toolkit's light grey, with the dark palette's pale text on it).
TEST(FrontDeskScreens, ThePatientRecordReadsInTheDarkPalette)
{
    Walk walk(true);
    ASSERT_TRUE(walk.home);
    PatientDetailScreen* hub = walk.hub();
    ASSERT_TRUE(hub);
    QStringList text;
    // The filter depends on the opening word that legibilityFindings gives its label findings. If
    // that wording changes, this must change with it, or the test would pass with nothing to
    // judge. Button, chip and strip findings are left to the walk through every screen.
    for (const QString& finding : legibilityFindings(hub))
        if (finding.startsWith(QStringLiteral("text ")))
            text.append(finding);
    EXPECT_TRUE(text.isEmpty()) << text.join(u'\n').toStdString();
}

// The outcome sheet of a card on Today's appointments stays where it opened while the day's list
// is read again under it (another visit booked for today meanwhile).
TEST(FrontDeskScreens, TheOutcomeSheetKeepsItsPlaceWhileTheDayIsReadAgain)
{
    Walk walk(false);
    ASSERT_TRUE(walk.home);
    click(shownObject(walk.home, QStringLiteral("home-hero")));
    auto* day = walk.opened<TodaysAppointmentsScreen>(walk.home, [](TodaysAppointmentsScreen* s) { return !s->isLoading(); });
    ASSERT_TRUE(day);
    click(shownNamed(day, QStringLiteral("Record outcome")));
    auto* sheet = qobject_cast<ClinicalActionSheet*>(walk.top());
    ASSERT_TRUE(sheet);
    const QList<QRect> shown = placeOf(sheet);

    // Uses the same clock as the seeded day, so the added visit falls on the date the open page
    // lists.
    const QDate today = ClinicDateTime::now(*walk.program.clinic.clock).toLocal().date();
    walk.day.book(QStringLiteral("kiran-today"), walk.day.patient(QStringLiteral("Kiran Shah"), QStringLiteral("9876500001")),
                  QStringLiteral("Kiran Shah"), today, 12);
    // The spy is set up before the reload so that a signal sent during the call itself is not
    // missed.
    QSignalSpy settled(day, &TodaysAppointmentsScreen::settled);
    day->reload();
    waitUntil([&] { return !settled.isEmpty(); });
    quiesce();
    EXPECT_EQ(text(placeOf(sheet)), text(shown));
    // Equal rectangles would not show whether something had opened over the sheet, so the top
    // route is checked as well.
    EXPECT_EQ(walk.top(), sheet);
}
