#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QString>
#include <QWidget>
#include <functional>

struct PatientViewerDocument;

// One document collection of the patient record hub: the general documents, the certificates or
// the prescriptions (with the "Processing prescription" card while a captured one is being
// optimised). Each row is a card that opens its document and offers its options menu; a long
// collection makes its cards as they come into view.
class PatientDocumentCollection : public QWidget {
    Q_OBJECT
public:
    enum class Kind { documents, certificates, prescriptions };
    struct Actions {
        // A photographed or filed document, at its page among the collection's pages.
        std::function<void(const QList<PatientViewerDocument>& pages, int page)> openPages;
        std::function<void(const JsonObject& row)> openTextPrescription;
        // "rename", "text" or "delete".
        std::function<void(const QString& action, const JsonObject& row)> documentAction;
        std::function<void()> retry;
    };

    PatientDocumentCollection(Kind kind, Actions actions, QWidget* parent = nullptr);

    // Shows the collection's rows of the patient's documents: the read failure when none could be
    // read, the empty card when there are none.
    void setDocuments(const QList<JsonObject>& documents, bool readFailed, bool processingPrescription);

    // The viewer pages of rows, and each row's page (-1: cannot be opened).
    static QList<PatientViewerDocument> viewerDocumentsFor(const QList<JsonObject>& rows, QList<int>* pageOfRow = nullptr);
    // The rows of this kind among the patient's documents.
    static QList<JsonObject> rowsOf(Kind kind, const QList<JsonObject>& documents);

private:
    QWidget* build(const QList<JsonObject>& documents, bool readFailed, bool processingPrescription) const;
    QWidget* buildList(const QList<JsonObject>& rows, bool readFailed) const;
    static QWidget* card(const Actions& actions, const JsonObject& row, const QList<PatientViewerDocument>& pages, int page);
    static void popupOptions(QWidget* menuButton, const Actions& actions, const JsonObject& row);

    Kind _kind;
    Actions _actions;
};
