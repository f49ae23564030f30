#pragma once

#include "services/visits/note_template_item.h"

#include <QList>
#include <QString>

// The prompts of one SOAP section of a note template ("subjective", "objective",
// "assessment" or "plan"), in display order.
struct NoteTemplateSection {
    QString linkId;
    QList<NoteTemplateItem> items;

    bool operator==(const NoteTemplateSection&) const = default;
};
