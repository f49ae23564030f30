#pragma once

#include "screens/patients/patient_screens_environment.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QWidget>
#include <optional>

class ClinicalChoiceChip;
class QVBoxLayout;

// Everything recorded for one patient (bills, appointments, documents, messages) from the clinical
// index, newest first, at most 500 rows, with chips that narrow it to some kinds. Loads are
// numbered: only the newest one's answer is shown, so the list always matches the chips. An
// appointment row opens that visit's note.
class PatientTimelineScreen : public QWidget {
    Q_OBJECT
public:
    PatientTimelineScreen(PatientScreensEnvironment env, QString patientNumber, QString patientName, QWidget* parent = nullptr);

    void toggle(ClinicalSearchEntity kind);
    void reload();
    void open(const ClinicalSearchHit& hit);
    static bool opensANote(const ClinicalSearchHit& hit);
    static QString label(ClinicalSearchEntity kind);

    // "failed", "loading", "empty-filtered", "empty" or "rows".
    QString shownState() const { return _state; }
    const std::optional<QList<ClinicalSearchHit>>& hits() const { return _hits; }
    QSet<ClinicalSearchEntity> filter() const { return _filter; }
    QList<ClinicalChoiceChip*> chips() const { return _chips; }
    QWidget* body() const { return _body; }

Q_SIGNALS:
    void loaded();

private:
    void rebuild();
    QWidget* rowFor(const ClinicalSearchHit& hit);

    PatientScreensEnvironment _env;
    QString _number;
    QString _name;
    std::optional<QList<ClinicalSearchHit>> _hits;
    QHash<QString, QString> _documentTitles;  // consent entries: what was agreed, by document id
    bool _failed = false;
    QSet<ClinicalSearchEntity> _filter;
    quint64 _sequence = 0;
    QList<ClinicalChoiceChip*> _chips;
    QWidget* _body = nullptr;
    QVBoxLayout* _bodyLayout = nullptr;
    QString _state;
};
