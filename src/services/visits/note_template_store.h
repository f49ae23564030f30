#pragma once

#include "services/visits/key_phrase.h"
#include "services/visits/note_template.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// The one place that reads and writes the clinic's note templates and key phrases. Both are
// shared settings ("template_note_" + id, "template_phrases"), so every write becomes a sync
// event and reaches the clinic's other devices. Calls are synchronous and run off the UI
// thread; a failure of the settings store reaches the caller.
class NoteTemplateStore {
public:
    static const QString kTemplateKeyPrefix;  // "template_note_"
    static const QString kPhrasesKey;         // "template_phrases"
    // Bytes of a stored template text beyond which it is not read (the shipped template of the
    // id shows) and not written.
    static constexpr qsizetype kMaxTemplateBytes = 256 * 1024;

    struct Dependencies {
        // Every synced setting whose value is not empty (LocalDbService::getSharedSettings).
        std::function<QMap<QString, QString>()> sharedSettings;
        std::function<std::optional<QString>(const QString& key)> getSetting;
        // Commits the setting with its sync event (LocalDbService::saveSetting).
        std::function<void(const QString& key, const QString& value)> saveSetting;
    };

    explicit NoteTemplateStore(Dependencies dependencies);

    // The stored templates that can be read, in the settings store's order, then every shipped
    // template whose id none of them has. A stored text is taken only under the key of its own
    // id, so that a copy under another key never shadows a template.
    QList<NoteTemplate> all() const;
    // Stores the template's JSON text under keyFor(its id). FormatError
    // "note_template_too_large" for a text beyond kMaxTemplateBytes.
    void save(const NoteTemplate& noteTemplate) const;
    // Stores the empty text under the id's key: a shipped template of that id comes back.
    void deleteTemplate(const QString& id) const;
    static QString keyFor(const QString& id);
    // A slug of the title ("template" when nothing is left), with "-2", "-3", ... added until it
    // is not among the taken ids.
    static QString uniqueId(const QString& title, const QSet<QString>& taken);

    QList<KeyPhrase> phrases() const;
    // Stores the usable phrases in list order. FormatError "key_phrases_too_large" beyond
    // KeyPhrases::kMaxStoredBytes.
    void savePhrases(const QList<KeyPhrase>& phrases) const;

private:
    void write(const QString& key, const QString& value) const;
    Dependencies _deps;
};
