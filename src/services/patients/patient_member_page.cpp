/*
 * Packs patients into three flat vectors: shared key lists, one small entry per patient, and all
 * values end to end. An entry names its key list and the offset of its first value, so map and the
 * accessors need no per-patient container.
 */
#include "services/patients/patient_member_page.h"

JsonObject PatientMemberPage::map(qsizetype i) const
{
    const Keys& k = keys(i);
    const JsonValue* v = values(i);
    JsonObject out;
    for (size_t m = 0; m < k.size(); ++m)
        out.insert(k[m], v[m]);
    return out;
}

void PatientMemberPage::reserve(qsizetype patients, qsizetype values)
{
    _patients.reserve(size_t(patients));
    _values.reserve(size_t(values));
}

// The returned index stays valid because shapes are only ever appended.
int PatientMemberPage::addShape(std::shared_ptr<const Keys> keys)
{
    _shapes.push_back(std::move(keys));
    return int(_shapes.size() - 1);
}

void PatientMemberPage::addPatient(int shape, size_t first) { _patients.push_back({shape, first}); }

PatientMemberPage PatientMemberPage::fromMaps(const QList<JsonObject>& maps)
{
    PatientMemberPage page;
    // Counted first so that the value vector is allocated once.
    qsizetype values = 0;
    for (const JsonObject& m : maps)
        values += m.size();
    page.reserve(maps.size(), values);
    for (const JsonObject& m : maps) {
        const auto& members = m.members();
        // Only the latest shape is compared, order included, so maps alternating between two key
        // lists add a shape each time.
        bool same = !page._shapes.empty() && page._shapes.back()->size() == members.size();
        for (size_t k = 0; same && k < members.size(); ++k)
            same = (*page._shapes.back())[k] == members[k].first;
        if (!same) {
            auto keys = std::make_shared<Keys>();
            keys->reserve(members.size());
            for (const auto& member : members)
                keys->push_back(member.first);
            page.addShape(std::move(keys));
        }
        // The offset has to be taken before this patient's values are appended.
        page.addPatient(int(page._shapes.size() - 1), page._values.size());
        for (const auto& member : members)
            page._values.push_back(member.second);
    }
    return page;
}
