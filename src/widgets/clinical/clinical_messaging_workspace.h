#pragma once

#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_sheet_action.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <functional>
#include <optional>

class ClinicalTextField;
class ClinicalScriptText;
class QScrollArea;
class QVBoxLayout;

// One message workflow (a queue of patients with its message).
struct ClinicalMessagingMode {
    QString id;
    QString title;
    QString description;
    ClinicalIcon icon = ClinicalIcon::none;
    int count = 0;
};

// One patient waiting in a workflow's queue.
struct ClinicalMessagePatient {
    QString patientId;
    QString name;
    QString mobile;
    QString detail;
    QString statusLabel;
    ClinicalStatusTone tone = ClinicalStatusTone::info;
};

// The message tools card: preview, copy and send a test.
class ClinicalMessageToolbar : public ClinicalCard {
    Q_OBJECT
public:
    ClinicalMessageToolbar(const QString& description, std::function<void()> onPreview, std::function<void()> onCopy,
                           std::function<void()> onSendTest, QWidget* parent = nullptr);
};

// The three-pane working surface of the messaging screens: the workflows, the queue of the
// selected one, and the editor with the template, the patient preview and the message tools.
// It holds no data: the screen passes everything in and every control calls the screen back.
class ClinicalMessagingWorkspace : public QWidget {
    Q_OBJECT
public:
    using PatientAction = std::function<void(const ClinicalMessagePatient&)>;
    struct Options {
        QList<ClinicalMessagingMode> modes;
        QString selectedModeId;
        std::function<void(const QString&)> onModeSelected;
        QList<ClinicalMessagePatient> patients;
        bool loading = false;
        std::optional<QString> queueError;
        QString language = QStringLiteral("en");
        std::function<void(const QString&)> onLanguageChanged;
        QString templateText;
        std::function<void(const QString&)> onTemplateChanged;
        bool templateReadOnly = false;
        QString editorTitle;
        QString editorDescription;
        QString previewText;
        std::optional<QString> statusLabel;
        ClinicalStatusTone statusTone = ClinicalStatusTone::neutral;
        std::function<void()> onSaveTemplate;
        std::function<void()> onPreview;
        std::function<void()> onCopy;
        std::function<void()> onSendTest;
        std::function<void()> onRefresh;
        std::function<void()> onClearQueue;
        PatientAction onOpenWhatsApp;
        PatientAction onAppointmentOptions;
        PatientAction onRemovePatient;
        QString appointmentOptionsLabel = QStringLiteral("Appointment options");
        std::function<QWidget*()> footer; // built anew with each layout
    };

    explicit ClinicalMessagingWorkspace(Options options, QWidget* parent = nullptr);

    void setOptions(Options options);
    const Options& options() const { return _options; }

    enum class Arrangement { compact, stacked, sideBySide };
    Arrangement arrangement() const { return _arrangement; }
    // Workspace height less 175 within 160..720.
    static int paneHeightFor(int height);
    // The 175 counts the page's own header and padding. A screen that lays its header out
    // above the workspace (so the workspace is given only the height below it) names its page
    // here: the height is then counted from the page's top, not taken off a second time.
    void setMeasuredFrom(QWidget* page);
    int queueListHeight() const { return _queueListHeight; }
    const ClinicalMessagingMode& selectedMode() const;
    bool isSelected(const ClinicalMessagingMode& mode) const;
    static QString queueCountText(int count);
    // The lines of the messaging actions sheet, as "More actions" would offer them.
    QList<ClinicalSheetAction> moreActions() const;
    void showMoreActions();
    QWidget* moreActionsButton() const { return _more; }
    ClinicalTextField* templateField() const { return _template; }
    QWidget* queueList() const { return _queueList; }
    // The queue rows built so far (a batch at a time as the list scrolls).
    qsizetype builtRows() const { return _builtRows; }
    static constexpr qsizetype kRowBatch = 12;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    QWidget* modePane(bool compact);
    QWidget* queuePane(bool compact, int listHeight);
    QWidget* editorPane(bool compact);
    QWidget* patientRow(const ClinicalMessagePatient& patient);

    Options _options;
    Arrangement _arrangement = Arrangement::sideBySide;
    int _builtWidth = -1;
    int _builtHeight = -1;
    QPointer<QWidget> _measuredFrom;
    int givenHeight() const;
    int _queueListHeight = 0;
    QWidget* _content = nullptr;
    QWidget* _more = nullptr;
    ClinicalTextField* _template = nullptr;
    QWidget* _queueList = nullptr;
    qsizetype _builtRows = 0;
};
