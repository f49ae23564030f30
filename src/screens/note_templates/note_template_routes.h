#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// The shell's route to the note templates: "/note-templates", the template library.
class NoteTemplateRoutes {
public:
    NoteTemplateRoutes() = delete;
    static const QStringList& names();
    // The page of the route, or null for another route.
    static QWidget* build(const QString& route);
};
