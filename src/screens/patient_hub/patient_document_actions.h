#pragma once

#include "runtime/json_value.h"
#include "screens/patient_hub/patient_hub_hooks.h"

#include <QList>
#include <QObject>
#include <QString>
#include <functional>

struct PatientViewerDocument;

// What staff do with one of the patient's documents from the hub: open it (the viewer at its
// page among its collection's pages, or the prescription viewer for a digital prescription),
// rename it, correct the text read from its photo, or delete it after a confirmation. Each write
// is asked again of the hub's guard when its dialog closes, and the documents are read afresh
// after it.
class PatientDocumentActions : public QObject {
    Q_OBJECT
public:
    PatientDocumentActions(PatientHubHooks hooks, std::function<QList<JsonObject>()> documents, QObject* parent = nullptr);

    // "rename", "text" or "delete".
    void handle(const QString& action, const JsonObject& row);
    void open(const JsonObject& row);
    void openPages(const QList<PatientViewerDocument>& pages, int index);
    void openTextPrescription(const JsonObject& row);

private:
    void rename(const JsonObject& row);
    void editText(const JsonObject& row);
    void remove(const JsonObject& row);

    PatientHubHooks _hooks;
    std::function<QList<JsonObject>()> _documents;
};
