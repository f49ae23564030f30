#pragma once

#include "services/local_record_context.h"

#include <memory>
#include <optional>

class AppointmentRecords;
class BillStore;
class LocalDbService;
class MessageLogStore;
class MessagingLimitsStore;
class OutreachLists;
class PatientOriginTagStore;
class PatientPhotoRecords;
class PatientRecords;
class RecallService;
class Preferences;
class VisitNoteRecords;
class WaitlistStore;

// The families of clinic records the database service delegates to, each over the one record
// context this class builds from the service: the open handle, the local commit path (row,
// sync event and outbox row in one transaction, committed events handed on), the lifecycle's
// event store, the bus, the clock and the path rule. Made once with the service; the families
// read the handle at every call, so a reopen or a restore needs nothing here.
class LocalDbRecordFamilies {
public:
    LocalDbRecordFamilies(LocalDbService& service, Preferences& preferences);
    ~LocalDbRecordFamilies();
    LocalDbRecordFamilies(const LocalDbRecordFamilies&) = delete;
    LocalDbRecordFamilies& operator=(const LocalDbRecordFamilies&) = delete;

    const LocalRecordContext& context() const { return _context; }
    // The service's read binding as the families see it; none during a rebind.
    std::optional<LocalWriteBinding> captureBinding();

    PatientRecords& patients() { return *_patients; }
    PatientPhotoRecords& patientPhotos() { return *_photos; }
    AppointmentRecords& appointments() { return *_appointments; }
    VisitNoteRecords& visitNotes() { return *_visitNotes; }
    MessageLogStore& messageLogs() { return *_messageLogs; }
    MessagingLimitsStore& messagingLimits() { return *_messagingLimits; }
    OutreachLists& outreachLists() { return *_outreach; }
    RecallService& recall() { return *_recall; }
    WaitlistStore& waitlist() { return *_waitlist; }
    BillStore& bills() { return *_bills; }

private:
    LocalDbService& _service;
    LocalRecordContext _context;
    std::unique_ptr<PatientOriginTagStore> _tags;
    std::unique_ptr<PatientRecords> _patients;
    std::unique_ptr<PatientPhotoRecords> _photos;
    std::unique_ptr<AppointmentRecords> _appointments;
    std::unique_ptr<VisitNoteRecords> _visitNotes;
    std::unique_ptr<MessageLogStore> _messageLogs;
    std::unique_ptr<MessagingLimitsStore> _messagingLimits;
    std::unique_ptr<OutreachLists> _outreach;
    std::unique_ptr<RecallService> _recall;
    std::unique_ptr<WaitlistStore> _waitlist;
    std::unique_ptr<BillStore> _bills;
};
