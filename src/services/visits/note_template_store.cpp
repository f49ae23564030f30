/*
 * Keeps note templates and key phrases as text settings, reached through the functions handed in
 * at construction. all() lays the stored templates over the shipped ones by id, so saving under a
 * shipped id replaces that template and deleting brings it back. Reads and writes apply the same
 * size limits, and both kinds of write go through write().
 */
#include "services/visits/note_template_store.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/visits/key_phrases.h"
#include "services/visits/shipped_note_templates.h"


const QString NoteTemplateStore::kTemplateKeyPrefix = QStringLiteral("template_note_");
const QString NoteTemplateStore::kPhrasesKey = QStringLiteral("template_phrases");

namespace {

// For the template limit of 262144 bytes, a text of up to 87381 units (262143 bytes at most)
// passes without being counted.
bool longerThan(const QString& text, qsizetype maxBytes)
{
    // A UTF-16 unit is at most three UTF-8 bytes: only a long text needs counting.
    return text.size() * 3 > maxBytes && TextUtils::utf8Length(text) > maxBytes;
}

// ASCII letters and digits only; an accented letter acts as a separator in uniqueId.
bool isSlugUnit(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'); }

}  // namespace

NoteTemplateStore::NoteTemplateStore(Dependencies dependencies) : _deps(std::move(dependencies)) {}

QString NoteTemplateStore::keyFor(const QString& id) { return kTemplateKeyPrefix + id; }

QList<NoteTemplate> NoteTemplateStore::all() const
{
    QList<NoteTemplate> stored;
    QSet<QString> ids;
    if (_deps.sharedSettings) {
        const QMap<QString, QString> settings = _deps.sharedSettings();
        for (auto it = settings.constBegin(); it != settings.constEnd(); ++it) {
            // An empty value is what deleteTemplate leaves behind, so it counts as no template.
            if (!it.key().startsWith(kTemplateKeyPrefix) || it.value().isEmpty() || longerThan(it.value(), kMaxTemplateBytes))
                continue;
            std::optional<NoteTemplate> decoded = NoteTemplate::tryDecode(it.value());
            if (!decoded || QStringView(it.key()).mid(kTemplateKeyPrefix.size()) != decoded->id)
                continue;
            ids.insert(decoded->id);
            stored.append(std::move(*decoded));
        }
    }
    // Ids are collected only from templates that decoded, so an unreadable stored copy does not
    // hide the shipped one.
    for (const NoteTemplate& shipped : ShippedNoteTemplates::all())
        if (!ids.contains(shipped.id))
            stored.append(shipped);
    return stored;
}

void NoteTemplateStore::write(const QString& key, const QString& value) const
{
    // Reading without a settings source gives shipped templates or no phrases, but a write must
    // not be lost silently, so it throws.
    if (!_deps.saveSetting)
        throw StateError(QStringLiteral("Local database is unavailable."));
    _deps.saveSetting(key, value);
}

void NoteTemplateStore::save(const NoteTemplate& noteTemplate) const
{
    const QString text = noteTemplate.encode();
    if (longerThan(text, kMaxTemplateBytes))
        throw FormatError(QStringLiteral("note_template_too_large"));
    write(keyFor(noteTemplate.id), text);
}

void NoteTemplateStore::deleteTemplate(const QString& id) const { write(keyFor(id), QString()); }

// "Follow-up (ENT)" becomes "follow-up-ent", or "follow-up-ent-2" when that is taken. `taken`
// should include the shipped ids, since saving under one of them replaces that template in all().
QString NoteTemplateStore::uniqueId(const QString& title, const QSet<QString>& taken)
{
    const QString lower = title.toLower();
    QString slug;
    slug.reserve(lower.size());
    // A run of separators is remembered and written as one dash only when another slug character
    // follows, so no dash starts or ends the slug.
    bool pendingDash = false;
    for (QChar c : lower) {
        if (isSlugUnit(c)) {
            if (pendingDash && !slug.isEmpty())
                slug.append(u'-');
            pendingDash = false;
            slug.append(c);
        } else {
            pendingDash = true;
        }
    }
    if (slug.isEmpty())
        slug = QStringLiteral("template");
    if (!taken.contains(slug))
        return slug;
    for (int n = 2;; ++n) {
        const QString candidate = slug + u'-' + QString::number(n);
        if (!taken.contains(candidate))
            return candidate;
    }
}

QList<KeyPhrase> NoteTemplateStore::phrases() const
{
    if (!_deps.getSetting)
        return {};
    return KeyPhrases::decode(_deps.getSetting(kPhrasesKey));
}

void NoteTemplateStore::savePhrases(const QList<KeyPhrase>& phrases) const
{
    // The limit is checked on the encoded text, after unusable phrases have been dropped, and it
    // is the one decode applies.
    const QString text = KeyPhrases::encode(phrases);
    if (longerThan(text, KeyPhrases::kMaxStoredBytes))
        throw FormatError(QStringLiteral("key_phrases_too_large"));
    write(kPhrasesKey, text);
}
