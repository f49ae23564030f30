/*
 * Maps one route string to the template library page; names() and build() each spell the literal,
 * so a changed route has to be changed in both.
 */
#include "screens/note_templates/note_template_routes.h"

#include "screens/note_templates/note_template_library_screen.h"

const QStringList& NoteTemplateRoutes::names()
{
    static const QStringList routes{QStringLiteral("/note-templates")};
    return routes;
}

QWidget* NoteTemplateRoutes::build(const QString& route, const std::shared_ptr<NoteTemplateStore>& templates)
{
    if (route == QLatin1String("/note-templates"))
        return new NoteTemplateLibraryScreen(templates);
    return nullptr;
}
