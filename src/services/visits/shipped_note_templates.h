#pragma once

#include "services/visits/note_template.h"

#include <QList>
#include <QStringList>

// The eight note templates built into the app, in their order; a stored template with the
// same id takes a shipped one's place.
class ShippedNoteTemplates {
public:
    ShippedNoteTemplates() = delete;
    static const QList<NoteTemplate>& all();
    static const QStringList& ids();
    static bool isShippedId(const QString& id);
};
