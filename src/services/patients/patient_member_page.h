#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QString>
#include <memory>
#include <vector>

// A page of patients as the members their maps would hold, without the maps: each patient's
// values in member order under a list of keys that the patients of one shape share. The
// patient stream fills it straight from the result rows, so that a reader of every column
// (the CSV export) never builds and frees a map per patient.
class PatientMemberPage {
public:
    using Keys = std::vector<QString>;

    qsizetype size() const { return qsizetype(_patients.size()); }
    bool isEmpty() const { return _patients.empty(); }
    // The keys of patient i, in member order; patients of one shape return the same list.
    const Keys& keys(qsizetype i) const { return *_shapes[size_t(_patients[size_t(i)].shape)]; }
    // The values of patient i, one per key.
    const JsonValue* values(qsizetype i) const { return _values.data() + _patients[size_t(i)].first; }
    // Patient i's map, member for member.
    JsonObject map(qsizetype i) const;

    // Room for the patients and values to come.
    void reserve(qsizetype patients, qsizetype values);
    // A shape's index, for the patients added under it.
    int addShape(std::shared_ptr<const Keys> keys);
    // Where the values of the page's patients are appended, a patient's as many as its shape has
    // keys, in member order.
    std::vector<JsonValue>& valueStore() { return _values; }
    // A patient of that shape whose values begin at `first` in the store.
    void addPatient(int shape, size_t first);

    // A page of maps as members (each map's keys their own shape, shared with the previous
    // map's when they are the same).
    static PatientMemberPage fromMaps(const QList<JsonObject>& maps);

private:
    struct Patient {
        int shape = 0;
        size_t first = 0;
    };
    std::vector<std::shared_ptr<const Keys>> _shapes;
    std::vector<Patient> _patients;
    std::vector<JsonValue> _values;
};
