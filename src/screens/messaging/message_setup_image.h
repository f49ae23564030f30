#pragma once

#include "widgets/clinical/clinical_icon.h"

#include <QString>
#include <optional>

class QWidget;

// The optional picture of a message setup (the recall campaign image, the referral image): a
// plain copy of the chosen file under the clinical data root, "<folder>/<base><extension>",
// the extension the chosen file's own, scaled to fit 800 by 800 when it is larger. A new pick is
// written beside it as "<base>.picked<extension>" and takes the saved name only when the setup
// is saved, so that the saved picture stays the saved one after a cancel or when the page is
// left unsaved.
class MessageSetupImage {
public:
    MessageSetupImage(QString folder, QString baseName);

    // Copies the chosen image to the pick's file under `dataRoot` (creating the folder) and
    // answers its path. Throws StateError "setup_image_unreadable", "setup_image_folder_unavailable"
    // or "setup_image_not_written".
    QString stagePick(const QString& source, const QString& dataRoot) const;
    // The path to store for `path`: a pick replaces the file of the saved name whole and that
    // name is answered; any other path comes back unchanged. Throws StateError
    // "setup_image_not_written" (the saved file is then untouched).
    QString commit(const QString& path) const;
    // True for the path of a pick of this setup that has not been saved.
    bool isPick(const QString& path) const;
    // Removes a pick that was not saved; any other path is left alone.
    void discard(const std::optional<QString>& path) const;

    // The round preview: the image when the file exists, otherwise `fallback`.
    static QWidget* preview(const std::optional<QString>& path, ClinicalIcon fallback, int size = 96);

private:
    QString _folder;
    QString _base;
};
