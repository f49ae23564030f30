#pragma once

#include "runtime/json_value.h"
#include "widgets/clinical/clinical_allergy_record.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

struct PatientScreensEnvironment;

// What the patient record hub shows, and its loading: the patient row (with every spelling of
// the chart number the store keeps), then the related records in turn (documents, photo,
// appointments, bills, the administrator flag). Each load is numbered: an answer that arrives
// after a newer load of the same thing started, or once the hub can no longer be used, is
// dropped. A load that finds a collection as it was reports nothing, so the page is not built
// again.
class PatientHubLoader : public QObject {
    Q_OBJECT
public:
    // What a change of state makes stale: the whole page, or one part of the record page.
    enum Part : unsigned {
        partPage = 1u << 0,
        partDocuments = 1u << 1,      // documents, certificates and prescriptions
        partAppointments = 1u << 2,
        partPrescriptions = 1u << 3,  // the "Processing prescription" card
        partAvatar = 1u << 4,
        partBills = 1u << 5,
        partCollections = partDocuments | partAppointments | partBills,
    };
    struct Hooks {
        std::function<bool()> canUsePatient;
        std::function<QString()> patientNumber;
        // Parts of the page that are stale now.
        std::function<void(unsigned parts)> changed;
        // A load of the related records begins (the retention status is read beside them).
        std::function<void()> relatedStarting;
    };

    PatientHubLoader(const PatientScreensEnvironment& env, QString patientNumber, Hooks hooks, QObject* parent = nullptr);

    const std::optional<JsonObject>& row() const { return _row; }
    bool isLoading() const { return _loading; }
    const std::optional<QString>& readFailure() const { return _readFailure; }
    const QList<JsonObject>& documents() const { return _documents; }
    // Upcoming visits first, soonest first; then the previous ones, latest first.
    const QList<JsonObject>& appointments() const { return _appointments; }
    // Newest first.
    const QList<JsonObject>& bills() const { return _bills; }
    bool relatedRecordsFailed() const { return _relatedFailed; }
    bool isAdmin() const { return _admin; }
    const QByteArray& avatarBytes() const { return _avatarBytes; }
    quint64 loadGeneration() const { return _loadGeneration; }
    int relatedLoads() const { return _relatedLoads; }
    const QStringList& spellings() const { return _spellings; }
    const ClinicalAllergyRecord& allergy() const { return _allergy; }
    ClinicalAllergyAvailability allergyAvailability() const { return _allergyAvailability; }
    QSet<QString>& pendingPrescriptions() { return _pendingPrescriptions; }
    const QSet<QString>& pendingPrescriptions() const { return _pendingPrescriptions; }

    void loadPatient();
    void loadRelatedRecords(std::function<void()> done = nullptr);
    void loadLocalDocs(std::function<void(bool ok)> done = nullptr);
    void loadAvatar(std::function<void()> done = nullptr);
    void loadAppointments(std::function<void(bool ok)> done = nullptr);
    void loadBills(std::function<void(bool ok)> done = nullptr);
    void retryRelatedRecords();
    // Shows the loading view again and reads the row afresh.
    void reloadFromStart();
    void setRelatedFailed(bool failed);
    // The hub lost its database: everything shown is dropped and no answer still under way counts.
    void forget();

private:
    bool usable() const { return _hooks.canUsePatient && _hooks.canUsePatient(); }
    QString number() const { return _hooks.patientNumber ? _hooks.patientNumber() : _openedWith; }
    void changed(unsigned parts);
    // Reads the rows filed under every spelling with `read`, each row once, and puts them in
    // their order (off the UI thread).
    void loadCollection(std::function<QList<JsonObject>(const QString&)> read,
                        std::function<void(QList<JsonObject>&, bool manySpellings)> order,
                        QList<JsonObject> PatientHubLoader::*into, unsigned part, std::function<void(bool)> done);

    const PatientScreensEnvironment& _env;
    QString _openedWith;
    Hooks _hooks;
    std::optional<JsonObject> _row;
    bool _loading = true;
    std::optional<QString> _readFailure;
    QList<JsonObject> _documents;
    QList<JsonObject> _appointments;
    QList<JsonObject> _bills;
    ClinicalAllergyRecord _allergy;
    ClinicalAllergyAvailability _allergyAvailability = ClinicalAllergyAvailability::loading;
    quint64 _loadGeneration = 0;
    // The number of the last read started, per collection part.
    QHash<unsigned, quint64> _collectionReads;
    bool _relatedFailed = false;
    bool _admin = false;
    int _relatedLoads = 0;
    QSet<QString> _pendingPrescriptions;
    QByteArray _avatarBytes;
    QStringList _spellings;
};
