#pragma once

#include "services/visits/key_phrase.h"
#include "services/visits/note_template.h"

#include <QList>
#include <QWidget>
#include <memory>
#include <optional>

class NoteTemplateStore;
class QVBoxLayout;

// Where the clinic manages its note templates and key phrases (route "/note-templates"): every
// template the store lists, shipped ones marked, with edit and duplicate in the editor, delete
// of the clinic's own (restoring a shipped one), and the key phrases with add, edit and delete.
// Every change goes through the store and so reaches the clinic's other devices.
class NoteTemplateLibraryScreen : public QWidget {
    Q_OBJECT
public:
    // `store` is the clinic's note templates (set).
    explicit NoteTemplateLibraryScreen(std::shared_ptr<NoteTemplateStore> store, QWidget* parent = nullptr);

    // Absent until the first load completes.
    const std::optional<QList<NoteTemplate>>& templates() const { return _templates; }
    const QList<KeyPhrase>& phrases() const { return _phrases; }

    // "1 prompt", "0 prompts", "12 prompts".
    static QString promptCount(const NoteTemplate& noteTemplate);

    void load();
    void edit(const NoteTemplate& noteTemplate);
    void duplicate(const NoteTemplate& noteTemplate);
    void deleteTemplate(const NoteTemplate& noteTemplate);
    void editPhrase(std::optional<KeyPhrase> phrase);
    void deletePhrase(const KeyPhrase& phrase);

Q_SIGNALS:
    void loaded();

private:
    void rebuild();
    QWidget* row(const NoteTemplate& noteTemplate);
    QWidget* phraseRow(const KeyPhrase& phrase);
    void openEditor(const NoteTemplate& start, const QString& saveId);
    void storePhrases(QList<KeyPhrase> phrases);

    std::shared_ptr<NoteTemplateStore> _store;
    std::optional<QList<NoteTemplate>> _templates;
    QList<KeyPhrase> _phrases;
    QVBoxLayout* _body = nullptr;
    QWidget* _content = nullptr;
};
