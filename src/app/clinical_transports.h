#pragma once

// The four operations of the two sync transports that the runtime authorization starts and
// stops: Drive sync and LAN sync. Each is synchronous; a failure is an exception.
class ClinicalTransports {
public:
    virtual ~ClinicalTransports() = default;
    virtual void initializeDrive() = 0;
    virtual void initializeLan() = 0;
    virtual void stopLan() = 0;
    virtual void stopDrive() = 0;
};
