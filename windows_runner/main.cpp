#include "app_library_loader.h"
#include "capability_probe.h"
#include "device_crypto_environment.h"
#include "main_window.h"
#include "program_arguments.h"

#include "runtime/process_hardening.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    // Device keys, PINs and the clinic's decrypted records never go to a core file.
    ProcessHardening::disableCoreDumps();
    // The TPM library writes every TPM error to standard error unless told otherwise;
    // the channels report failures themselves. Set before any thread starts.
    ::setenv("TSS2_LOG", "all+NONE", 0);
    // Each recognition runs on its own worker with its own engine; Tesseract's own
    // OpenMP threads on top of that only oversubscribe the cores.
    ::setenv("OMP_THREAD_LIMIT", "1", 0);
    const QStringList arguments = ProgramArguments::fromArgv(argc, argv);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvyra"));
    QApplication::setOrganizationName(QStringLiteral("Halvyra"));

    // Probe mode: no window, no application library, no channels.
    if (const std::optional<QString> probePath = ProgramArguments::probePath(arguments)) {
        QApplication::setQuitOnLastWindowClosed(false);
        return tessaro::security::CapabilityProbe::runCapabilityProbe(
            *probePath, tessaro::security::DeviceCryptoEnvironment::forThisUser());
    }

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
    return application.exec();
}
