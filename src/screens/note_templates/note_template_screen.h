#pragma once

#include "services/visits/note_template.h"

#include <QDate>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class ClinicalButton;
class ClinicalChoiceChip;
class ClinicalTextField;

// One note template as a form: the doctor answers what applies and "Add to note" closes the
// page with the text composed for each SOAP section (a QVariantMap from section key to text,
// possibly empty); "Cancel" and the back control close it with no result. Nothing is stored.
class NoteTemplateScreen : public QWidget {
    Q_OBJECT
public:
    // Shows a calendar from `first` to `last` starting at `initial`; `picked` runs only when a
    // date is chosen.
    using DatePicker = std::function<void(QWidget* context, QDate initial, QDate first, QDate last,
                                          std::function<void(QDate)> picked)>;

    explicit NoteTemplateScreen(NoteTemplate noteTemplate, std::function<QDate()> today = nullptr,
                                DatePicker pickDate = nullptr, QWidget* parent = nullptr);

    // Pushes the page over the navigator of `context`; `done` gets the composed sections, or
    // none when the page was left without adding.
    static void open(QWidget* context, const NoteTemplate& noteTemplate,
                     std::function<void(std::optional<QMap<QString, QString>>)> done);
    // The calendar the page opens by default: a dialog over the navigator.
    static void pickWithCalendar(QWidget* context, QDate initial, QDate first, QDate last, std::function<void(QDate)> picked);
    // What the quantity fields let through: digits, ".", "/", space and "-".
    static QString quantityFilter(const QString& text);

    // The answers for NoteTemplate::compose: texts as typed, the picked option of each answered
    // choice prompt, the picked options of each multiChoice prompt in the order picked.
    QMap<QString, NoteTemplate::Answer> answers() const;
    const NoteTemplate& noteTemplate() const { return _template; }

    // The field of a text, quantity or date prompt; the chips of a choice prompt.
    ClinicalTextField* fieldFor(const QString& linkId) const;
    QList<ClinicalChoiceChip*> chipsFor(const QString& linkId) const;
    ClinicalButton* addButton() const { return _add; }
    ClinicalButton* cancelButton() const { return _cancel; }
    void pickDate(const QString& linkId);

private:
    QWidget* fieldOf(const NoteTemplateItem& item);
    QWidget* chipsOf(const NoteTemplateItem& item);
    void tapChip(const NoteTemplateItem& item, const QString& option);
    void refreshChips(const QString& linkId);
    void close(std::optional<QVariant> result);

    NoteTemplate _template;
    std::function<QDate()> _today;
    DatePicker _pickDate;
    // Prompts of one linkId share one answer: the fields of a linkId mirror each other.
    QHash<QString, QList<QPointer<ClinicalTextField>>> _fields;
    QHash<QString, QString> _picked;
    QHash<QString, QStringList> _pickedMany;
    QHash<QString, QList<QPointer<ClinicalChoiceChip>>> _chips;
    QHash<QString, NoteTemplateItem> _choiceItems;
    bool _mirroring = false;
    ClinicalButton* _add = nullptr;
    ClinicalButton* _cancel = nullptr;
};
