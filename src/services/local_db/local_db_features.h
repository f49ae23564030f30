#pragma once

class LocalDbAdmissionAuthority;
class LocalDbHostedServices;
class LocalDbMediaFiling;
class LocalDbOpenObserver;
class LocalDbRestoreRecovery;
class LocalDbSyncBootstrapFactory;

// The features the database service calls into that are built beside it, each the owner's own
// object (the composition passes what it owns; every one must be named, so a missing one does
// not compile). They outlive the service. The two built over the service itself, the LAN
// facade's commit delivery and media recovery, attach to it once made
// (LocalDbService::attachCommittedEventSink, attachMediaRecovery).
struct LocalDbFeatures {
    LocalDbOpenObserver& open;
    LocalDbRestoreRecovery& restore;
    LocalDbAdmissionAuthority& admission;
    LocalDbSyncBootstrapFactory& syncBootstrap;
    LocalDbMediaFiling& mediaFiling;
    LocalDbHostedServices& hosted;
};
