#pragma once

#include <QString>
#include <QStringList>
#include <memory>

class NoteTemplateStore;
class QWidget;

// The shell's route to the note templates: "/note-templates", the template library.
class NoteTemplateRoutes {
public:
    NoteTemplateRoutes() = delete;
    static const QStringList& names();
    // The page of the route over the clinic's note templates, or null for another route.
    static QWidget* build(const QString& route, const std::shared_ptr<NoteTemplateStore>& templates);
};
