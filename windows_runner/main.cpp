#include "app_library_loader.h"
#include "main_window.h"

#include <QApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvyra"));
    QApplication::setOrganizationName(QStringLiteral("Halvyra"));

    AppLibraryLoader loader(QCoreApplication::applicationDirPath());
    if (!loader.load()) {
        std::fprintf(stderr, "Halvyra: the application library could not be loaded.\n");
        return 1;
    }
    MainWindow window;
    const int entryResult = loader.entry()(argc, argv, &window);
    if (entryResult != 0)
        return entryResult;
    window.show();
    const int code = application.exec();
    return code;
}
