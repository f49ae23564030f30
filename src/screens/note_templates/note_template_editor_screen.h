#pragma once

#include "services/visits/note_template.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

class ClinicalButton;
class ClinicalChoiceField;
class ClinicalSection;
class ClinicalTextField;
class NoteTemplateStore;
class QVBoxLayout;

// Edits one note template (its name and the prompts of each SOAP section) to be saved under
// the id it was opened with. Nothing is stored until "Save template" succeeds; the page then
// closes with the result true. The back control closes it without saving.
class NoteTemplateEditorScreen : public QWidget {
    Q_OBJECT
public:
    // One prompt being edited: its link id never changes; the three fields exist whatever the
    // answer type, and the hidden ones keep their text.
    struct DraftPrompt {
        QString linkId;
        NoteTemplateFieldType type = NoteTemplateFieldType::text;
        QPointer<ClinicalTextField> prompt;
        QPointer<ClinicalTextField> choices;
        QPointer<ClinicalTextField> unit;
        QPointer<ClinicalChoiceField> answeredWith;
        QPointer<ClinicalButton> remove;
        QPointer<QWidget> card;
        // The prompt this draft gives, or none when its prompt text is blank.
        std::optional<NoteTemplateItem> build() const;
    };

    NoteTemplateEditorScreen(NoteTemplate start, QString saveId, std::shared_ptr<NoteTemplateStore> store,
                             QWidget* parent = nullptr);
    ~NoteTemplateEditorScreen() override;

    // A draft with an empty prompt of type text and a new link id, at the end of the section.
    DraftPrompt& add(const QString& sectionKey);
    void remove(const QString& sectionKey, int index);
    void setType(const QString& sectionKey, int index, NoteTemplateFieldType type);
    // "p" and the counter, skipping the link ids of every draft; never the same twice.
    QString mintLinkId();
    // The template the drafts give: the editor's id, the trimmed name, the non-empty sections in
    // SOAP order, not shipped, with the availability of the template it was opened on.
    NoteTemplate compile() const;
    void save();

    const QList<DraftPrompt*>& drafts(const QString& sectionKey) const;
    ClinicalTextField* nameField() const { return _name; }
    ClinicalButton* saveButton() const { return _save; }
    ClinicalSection* sectionBlock(const QString& key) const { return _sections.value(key); }
    ClinicalButton* addButton(const QString& key) const { return _addButtons.value(key); }
    bool isSaving() const { return _saving; }

Q_SIGNALS:
    // After a save ended: true when it was stored.
    void saveFinished(bool stored);

private:
    void appendCard(const QString& sectionKey, DraftPrompt* draft);
    void refreshCard(DraftPrompt* draft);
    void refreshSection(const QString& sectionKey);
    void refuse(const QString& title, const QString& message);

    NoteTemplate _start;
    QString _saveId;
    std::shared_ptr<NoteTemplateStore> _store;
    ClinicalTextField* _name = nullptr;
    ClinicalButton* _save = nullptr;
    QHash<QString, QList<DraftPrompt*>> _drafts;
    QHash<QString, ClinicalSection*> _sections;
    QHash<QString, QVBoxLayout*> _cardLists;
    QHash<QString, ClinicalButton*> _addButtons;
    int _counter = 0;
    bool _saving = false;
};
