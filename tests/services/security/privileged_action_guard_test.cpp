/*
 * Follows a privileged action from request to redeemed grant: target and digest checks, a registry
 * session check, a user presence prompt, a second session check, then a grant that works once. The
 * tests change a Rig's session source, clock or prompt reply between steps and compare denial
 * codes. Prompt and registry call counts show how far a refused request got. The later tests
 * follow the standing that lets some actions go on while the registry is out of reach.
 */
#include "privileged_guard_rig.h"

#include <gtest/gtest.h>

using namespace guardtest;

// An unconfigured guard refuses both grants and sessions, yet digestUtf8 answers without any
// setup, with the plain SHA-256 of the text.
TEST(PrivilegedActionGuard, RefusesUntilConfiguredAndArmed)
{
    PrivilegedActionGuard bare;
    EXPECT_EQ(code([&] { (void)bare.authorize(HighRiskActionKind::bulkPatientExport, digestOf('d'), "a", "b"); }),
              "guard_unavailable");
    EXPECT_EQ(code([&] { (void)bare.openSession(); }), "guard_unavailable");
    EXPECT_EQ(bare.digestUtf8(QStringLiteral("clinic-file-backup")),
              PointyCastleProtocolV2Crypto().sha256("clinic-file-backup"));

    Rig rig;
    rig.guard.setRegistryLifecycle(rig.lifecycle);
    EXPECT_EQ(rig.authorizeCode(), "guard_unavailable");
    EXPECT_EQ(rig.prompts(), 0);
    rig.guard.setArmed(true);
    EXPECT_EQ(rig.authorizeCode(), "<granted>");
    // Configuring again drops the armed state, so whoever reconfigures a guard has to arm it
    // afterwards, even if it was granting a moment before.
    rig.guard.configure(rig.primitives, rig.gateway, [&] { return rig.clock.now(); }, {});
    EXPECT_FALSE(rig.guard.isArmed());
    EXPECT_EQ(rig.authorizeCode(), "guard_unavailable");
}

TEST(PrivilegedActionGuard, TargetsAndDigestsAreCheckedBeforeTheRegistry)
{
    Rig rig;
    rig.arm();
    int refreshes = 0;
    rig.source = [&] {
        ++refreshes;
        return adminSession();
    };
    struct Case {
        QString type;
        QString id;
        int digestBytes;
        const char* expected;
    };
    // One fault per row, the rest being valid: a 513-character id, a trailing space, a tab, the
    // DEL character U+007F, an empty id, a leading space in the type, then digests of 31 and 33
    // bytes.
    const Case cases[] = {
        {"clinic", QString(513, u'x'), 32, "invalid_target"},
        {"clinic", "file_backup ", 32, "invalid_target"},
        {"clinic", "file\tbackup", 32, "invalid_target"},
        {"clinic", QStringLiteral("file\u007fbackup"), 32, "invalid_target"},
        {"clinic", "", 32, "invalid_target"},
        {" clinic", "file_backup", 32, "invalid_target"},
        {"clinic", "file_backup", 31, "invalid_digest"},
        {"clinic", "file_backup", 33, "invalid_digest"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rig.authorizeCode(HighRiskActionKind::bulkPatientExport, QByteArray(c.digestBytes, 'd'), c.id, c.type),
                  c.expected)
            << c.id.toStdString();
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(rig.prompts(), 0);
    // 512 characters is the longest id accepted; the first row above is one longer.
    EXPECT_EQ(rig.authorizeCode(HighRiskActionKind::bulkPatientExport, digestOf('d'), QString(512, u'x')), "<granted>");
}

TEST(PrivilegedActionGuard, OnlyAnAuthorizedAdministratorSessionIsPrompted)
{
    struct Case {
        std::function<RegistrySession()> source;
        bool attached;
        const char* expected;
    };
    // The admin flag alone isn't enough: the second row has it set with status "revoked" and gets
    // the same code as a session without it. A source that throws is reported as registry trouble
    // instead.
    const Case cases[] = {
        {[] { return adminSession(4, false); }, true, "administrator_required"},
        {[] { return adminSession(4, true, "revoked"); }, true, "administrator_required"},
        {[]() -> RegistrySession { throw RegistryAuthorizationDenied(QStringLiteral("registry_device_revoked")); }, true,
         "registry_unavailable"},
        {[] { return adminSession(); }, false, "registry_unavailable"},
    };
    // A fresh rig per row keeps a standing won in one case from helping the next. The last row is
    // armed with no lifecycle attached, so it ends as registry_unavailable rather than
    // guard_unavailable.
    for (const Case& c : cases) {
        Rig rig(c.source);
        if (c.attached)
            rig.guard.setRegistryLifecycle(rig.lifecycle);
        rig.guard.setArmed(true);
        EXPECT_EQ(rig.authorizeCode(), c.expected);
        EXPECT_EQ(rig.prompts(), 0);
    }
}

TEST(PrivilegedActionGuard, PresencePayloadIsTheCanonicalDocumentOfTheAction)
{
    Rig rig;
    rig.arm();
    // The uneven 1,234,567 microseconds tell two precisions apart: the signed payload carries
    // whole milliseconds, rounded down to kNow + 1234 ms, while the grant's expiry keeps the
    // microseconds.
    rig.clock.set(kNow.plusMicros(1'234'567));
    const PrivilegedActionGrant grant = rig.authorize(HighRiskActionKind::changeExistingBillPayment, digestOf('d'),
                                                      QStringLiteral("bill-7"), QStringLiteral("bill"));
    const MethodValue& arguments = rig.channel->lastArguments.at(QStringLiteral("signWithUserPresence"));
    const QByteArray input = arguments.find(u"signature_input")->byteArray();
    const QString reason = arguments.find(u"reason")->toText();
    const qint64 timeout = arguments.find(u"timeout_milliseconds")->toInteger();
    // Rebuilt by hand to pin the signed format: a changed, added or missing field alters the hash
    // compared below. Revision 4 and epoch 2 come from adminSession(), and the nonce is 32 bytes
    // of 1 because it is the rig's first random draw.
    const QByteArray payload = ProtocolV2CanonicalJson::instance().encode(JsonObject{
        {QStringLiteral("authorization_revision"), 4},
        {QStringLiteral("clinic_id"), kClinic},
        {QStringLiteral("device_id"), kDevice},
        {QStringLiteral("domain"), "Halvyra/v2/privileged-local-action"},
        {QStringLiteral("issued_at_utc_ms"), JsonValue(static_cast<long long>(kNow.millis() + 1234))},
        {QStringLiteral("key_epoch"), 2},
        {QStringLiteral("kind"), "changeExistingBillPayment"},
        {QStringLiteral("nonce"), ProtocolV2Framing::base64UrlNoPadding(QByteArray(32, char(1)))},
        {QStringLiteral("post_mutation_digest"), ProtocolV2Framing::base64UrlNoPadding(digestOf('d'))},
        {QStringLiteral("target_id"), "bill-7"},
        {QStringLiteral("target_type"), "bill"},
    });
    EXPECT_EQ(input, rig.primitives->sha256(payload));
    EXPECT_EQ(reason, "Confirm changing this bill payment status");
    EXPECT_EQ(timeout, 60'000);
    EXPECT_EQ(grant.kind, HighRiskActionKind::changeExistingBillPayment);
    EXPECT_EQ(grant.digest, digestOf('d'));
    // The token is the second draw, 32 bytes of 2, so it differs from the nonce in the payload.
    // Reordering the guard's draws, or adding one before them, breaks this line or the nonce
    // above.
    EXPECT_EQ(grant.token, ProtocolV2Framing::base64UrlNoPadding(QByteArray(32, char(2))));
    EXPECT_EQ(grant.expiresAt, kNow.plusMicros(1'234'567).plusSeconds(30));
}

TEST(PrivilegedActionGuard, PresenceRefusalsCarryTheirCodes)
{
    struct Case {
        MethodReply reply;
        const char* expected;
        std::optional<const char*> text;
    };
    // The first code is what the key holder's channel reports, the second what the guard raises
    // for it, and the text is what describePresenceDenial makes of the raised code.
    const Case cases[] = {
        {MethodReply::error("user_presence_cancelled"), "presence_cancelled", "the confirmation was cancelled"},
        {MethodReply::error("user_presence_timeout"), "presence_timed_out", "the confirmation was not completed in time"},
        {MethodReply::error("user_presence_locked_out"), "presence_locked_out",
         "the screen lock is blocked after too many attempts — unlock this device the usual way first"},
        {MethodReply::error("user_presence_failed"), "presence_failed", "this device could not confirm it was you"},
        {MethodReply::error("hello_unavailable"), "presence_unavailable",
         "this device could not use its screen lock to confirm the action"},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.arm();
        rig.presenceAnswer = c.reply;
        const QString denied = rig.authorizeCode();
        EXPECT_EQ(denied, c.expected);
        EXPECT_EQ(describePresenceDenial(denied), c.text ? std::optional<QString>(QString::fromUtf8(*c.text)) : std::nullopt);
    }
    // A code outside the presence group has no wording, so callers must be ready for an empty
    // optional.
    EXPECT_EQ(describePresenceDenial(QStringLiteral("grant_invalid")), std::nullopt);
    EXPECT_EQ(PrivilegedActionDenied(QStringLiteral("grant_invalid")).message(), "PrivilegedActionDenied(grant_invalid)");
}

TEST(PrivilegedActionGuard, PresenceNeedsAPersonAndTheRegisteredKey)
{
    // A holder whose presence key is not the one the registry knows for this device.
    {
        Rig rig;
        rig.arm();
        // The holder goes on signing with scalar 3 while the registration now names scalar 4. That
        // comes to light after the prompt, hence one prompt here, where the missing registration
        // below stops the request earlier.
        rig.registered = RegisteredPresenceKey(UserPresenceAlgorithm::es256, keyIdForSpki(spkiOf(4), crypto()), spkiOf(4));
        EXPECT_EQ(rig.authorizeCode(), "presence_failed");
        EXPECT_EQ(rig.prompts(), 1);
    }
    // No registration known: nothing to check a signature against, so no prompt.
    {
        Rig rig;
        rig.arm();
        rig.registered.reset();
        EXPECT_EQ(rig.authorizeCode(), "presence_unavailable");
        EXPECT_EQ(rig.prompts(), 0);
    }
    // A holder that is not hardware-backed.
    {
        Rig rig;
        rig.channel->answer(QStringLiteral("capabilities"),
                            FakeDevice::capabilities(true, false, "ES256", MethodValue::text(QStringLiteral("no TPM"))));
        rig.arm();
        EXPECT_EQ(rig.authorizeCode(), "presence_unavailable");
        EXPECT_EQ(rig.prompts(), 0);
    }
    // Software custody signs without asking anyone: even with its own key registered it never
    // grants.
    {
        Rig rig;
        SoftwareDevice software;
        const DevicePublicKeyBundle bundle = software.gateway->ensureKeyBundle();
        rig.registered = RegisteredPresenceKey(bundle.userPresenceAlgorithm(), bundle.userPresenceKeyId(),
                                               bundle.userPresenceSpki());
        // Swaps in the software gateway. configure() disarms the guard, so arm() has to follow it;
        // in the other order the refusal would be guard_unavailable and prove nothing about
        // custody.
        rig.guard.configure(rig.primitives, software.gateway, [&] { return rig.clock.now(); },
                            [&](qsizetype n) { return rig.random(n); });
        rig.arm();
        EXPECT_EQ(rig.authorizeCode(), "presence_unavailable");
    }
}

TEST(PrivilegedActionGuard, ChangesWhileThePromptIsOpenLeaveNoGrant)
{
    struct Case {
        const char* name;
        std::function<void(Rig&)> change;
        const char* expected;
    };
    // What the second session fetch shows keeps its own code, such as administrator_required. A
    // raised revision, a lasting disarm or a revocation gives authorization_changed.
    const Case cases[] = {
        {"administrator role removed", [](Rig& r) { r.source = [] { return adminSession(4, false); }; },
         "administrator_required"},
        {"revision raised", [](Rig& r) { r.source = [] { return adminSession(5); }; }, "authorization_changed"},
        {"guard disarmed", [](Rig& r) { r.guard.setArmed(false); }, "authorization_changed"},
        {"grants revoked", [](Rig& r) { r.guard.revokeGrants(); }, "authorization_changed"},
        {"grants revoked and armed again",
         [](Rig& r) {
             // Arming again must not revive a request that was open when the grants were revoked.
             // The revocation is what counts: the same two setArmed calls without it let the
             // request through, as a later row shows.
             r.guard.revokeGrants();
             r.guard.setArmed(false);
             r.guard.setArmed(true);
         },
         "authorization_changed"},
        {"standing revoked", [](Rig& r) { r.guard.revokeAdministratorStanding(); }, "authorization_changed"},
        {"disarmed, armed again under a raised revision",
         [](Rig& r) {
             r.guard.setArmed(false);
             // The revision moves from 4 to 5 while the guard is disarmed, so it is armed again
             // under a different standing from the one the prompt began with.
             r.source = [] { return adminSession(5); };
             r.guard.setArmed(true);
         },
         "authorization_changed"},
        // A pass of the access gate (it disarms at its start and arms again once the device is
        // confirmed) that leaves the standing as it was: the first privileged action after the
        // registry's revision moved set one off with its own refresh, and was refused.
        {"disarmed and armed again, the standing unchanged",
         [](Rig& r) {
             r.guard.setArmed(false);
             r.guard.setArmed(true);
         },
         "<granted>"},
        {"registry refuses", [](Rig& r) {
             r.source = []() -> RegistrySession { throw RegistryAuthorizationDenied(QStringLiteral("registry_denied")); };
         }, "registry_unavailable"},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.arm();
        // Runs inside the signing call, after the first session check and before the second. The
        // holder still returns a real signature, so a refusal comes from the change alone.
        rig.duringPrompt = [&] { c.change(rig); };
        EXPECT_EQ(rig.authorizeCode(), c.expected) << c.name;
    }
}

TEST(PrivilegedActionGuard, GrantsAreRedeemedOnceWithinThirtySecondsForTheirKindAndDigest)
{
    Rig rig;
    rig.arm();
    const auto consume = [&](const PrivilegedActionGrant& g, HighRiskActionKind kind, QByteArray digest) {
        return code([&] { rig.guard.consume(g, kind, digest); });
    };
    const HighRiskActionKind exportKind = HighRiskActionKind::bulkPatientExport;

    PrivilegedActionGrant grant = rig.authorize();
    EXPECT_EQ(consume(grant, exportKind, digestOf('d')), "<granted>");
    EXPECT_EQ(consume(grant, exportKind, digestOf('d')), "grant_invalid");

    // 31 s later it is refused, and gone.
    grant = rig.authorize();
    rig.clock.set(rig.clock.now().plusSeconds(31));
    EXPECT_EQ(consume(grant, exportKind, digestOf('d')), "grant_invalid");
    // Turning the clock back puts the grant inside its 30 seconds again: issued at T, tried at
    // T+31, then at T. It is still refused, so the late attempt removed it and did not merely fail
    // a time comparison.
    rig.clock.set(rig.clock.now().plusSeconds(-31));
    EXPECT_EQ(consume(grant, exportKind, digestOf('d')), "grant_invalid");

    // A wrong kind, digest or copy of the grant removes it for good.
    for (int mismatch = 0; mismatch < 3; ++mismatch) {
        grant = rig.authorize();
        PrivilegedActionGrant presented = grant;
        // Round 0 presents the wrong kind, round 1 the wrong digest, and round 2 the right token
        // with an expiry 60 seconds later, so a matching token is not enough by itself.
        if (mismatch == 2)
            presented.expiresAt = presented.expiresAt.plusSeconds(60);
        EXPECT_EQ(consume(presented, mismatch == 0 ? HighRiskActionKind::restoreSnapshot : exportKind,
                          mismatch == 1 ? digestOf('e') : digestOf('d')),
                  "grant_invalid");
        EXPECT_EQ(consume(grant, exportKind, digestOf('d')), "grant_invalid");
    }

    // Arming or disarming empties the outstanding grants.
    grant = rig.authorize();
    // A prompt still in progress survives this same pair of calls when the standing is unchanged;
    // a grant already issued does not.
    rig.guard.setArmed(false);
    rig.guard.setArmed(true);
    EXPECT_EQ(consume(grant, exportKind, digestOf('d')), "grant_invalid");
}

TEST(PrivilegedActionGuard, BackupAuthorizationIsRedeemedOnce)
{
    Rig rig;
    rig.arm();
    // The request prompts once and binds the grant to the digest of a fixed text, not to the
    // content of a backup.
    LocalDbBackupAuthorization authorization = LocalDbBackupAuthorization::request(rig.guard);
    EXPECT_EQ(authorization.digest(), rig.primitives->sha256("clinic-file-backup"));
    EXPECT_EQ(rig.prompts(), 1);
    EXPECT_EQ(code([&] { authorization.consume(); }), "<granted>");
    EXPECT_EQ(code([&] { authorization.consume(); }), "grant_invalid");
}

TEST(PrivilegedActionGuardRegistry, OnlineGrantsFollowTheRegistrySession)
{
    RegistryRig r;
    r.rig.arm();
    EXPECT_EQ(r.rig.authorizeCode(HighRiskActionKind::bulkPatientImport, digestOf('i'), "session-1",
                                  "csv_import_session"),
              "<granted>");
    // One authorization asks the registry twice, before the prompt and again after the signature.
    // arm() makes no call of its own, or the count would be higher.
    EXPECT_EQ(r.registry.rpcCount(QStringLiteral("registry_v2_get_session")), 2);
    r.answer(adminSession(4, false));
    EXPECT_EQ(r.rig.authorizeCode(), "administrator_required");
}

TEST(PrivilegedActionGuardRegistry, OfflineClinicKeepsItsLocalActionsForADay)
{
    RegistryRig r;
    r.rig.arm();
    EXPECT_EQ(r.rig.authorizeCode(), "<granted>");  // confirmed with the registry at 06:00

    r.offline();
    // 23 hours after the confirmation the remembered standing still carries a restore, and a
    // session can be opened and sealed from sequence 1. The clock stays here for the two refusals
    // below, so they come from the kind of action, not from its age.
    r.rig.clock.set(kNow.plusSeconds(23 * 3600));
    EXPECT_EQ(r.rig.authorizeCode(HighRiskActionKind::restoreSnapshot, digestOf('r'), "file_restore"), "<granted>");
    const auto session = r.rig.guard.openSession();
    EXPECT_EQ(r.rig.guard.seal(session, digestOf('b'), QStringLiteral("bill-1")).sequence, 1);
    // Not every action: an import, a retention change or a patient's record copy wait for
    // the registry.
    EXPECT_EQ(r.rig.authorizeCode(HighRiskActionKind::bulkPatientImport, digestOf('i'), "session-1",
                                  "csv_import_session"),
              "registry_unavailable");
    EXPECT_EQ(r.rig.authorizeCode(HighRiskActionKind::exportPatientRecord, digestOf('p'), "P-1",
                                  "patient_record_export"),
              "registry_unavailable");
    // More than a day after the last confirmation: refused.
    r.rig.clock.set(kNow.plusSeconds(24 * 3600));
    // At exactly 24 hours the standing has already lapsed; the last usable moment lies before
    // that.
    EXPECT_EQ(r.rig.authorizeCode(), "registry_unavailable");

    // Back online: confirmed again, and offline for another day from then.
    r.answer(adminSession());
    // The new day runs from this moment, at 24 hours, so 47 hours is only 23 hours in. The reply
    // still carries a transport_authorized_at of 06:00; counting from that field would make the
    // last check fail.
    EXPECT_EQ(r.rig.authorizeCode(), "<granted>");
    r.offline(504);
    r.rig.clock.set(kNow.plusSeconds(47 * 3600));
    EXPECT_EQ(r.rig.authorizeCode(), "<granted>");
}

TEST(PrivilegedActionGuardRegistry, ARefusalEndsTheOfflineStanding)
{
    struct Case {
        const char* name;
        std::function<void(RegistryRig&)> refuse;
    };
    const Case cases[] = {
        {"registry denial", [](RegistryRig& r) {
             // The server is reached and says no, which ends the standing; an outage would have
             // left it in place.
             r.registry.onRpc(QStringLiteral("registry_v2_get_session"),
                              [&r](const FakeRegistryServer::RpcCall&) { return r.registry.error("registry_device_revoked"); });
             EXPECT_EQ(r.rig.authorizeCode(), "registry_unavailable");
         }},
        {"not an administrator any more", [](RegistryRig& r) {
             r.answer(adminSession(4, false));
             EXPECT_EQ(r.rig.authorizeCode(), "administrator_required");
         }},
        {"access refused", [](RegistryRig& r) {
             r.offline(401);
             EXPECT_EQ(r.rig.authorizeCode(), "registry_unavailable");
         }},
        {"administrator flag cleared on this device", [](RegistryRig& r) { r.rig.guard.revokeAdministratorStanding(); }},
        {"access gate stopped the runtime while offline", [](RegistryRig& r) {
             r.offline();
             // A refresh that fails outside the guard, followed by disarming and arming, leaves no
             // standing. The next test shows the opposite, a successful pass before arming.
             EXPECT_THROW((void)r.rig.lifecycle->refresh(), RegistryTransportFailure);
             r.rig.guard.setArmed(false);
             r.rig.guard.setArmed(true);
         }},
    };
    for (const Case& c : cases) {
        RegistryRig r;
        r.rig.arm();
        // A standing has to exist first, or the refusal at the end would also hold for a guard
        // that was never confirmed. ASSERT ends the whole test, not just this row.
        ASSERT_EQ(r.rig.authorizeCode(), "<granted>") << c.name;
        c.refuse(r);
        // The outage comes after the refusal: had the standing survived, the next request would be
        // granted offline.
        r.offline();
        EXPECT_EQ(r.rig.authorizeCode(), "registry_unavailable") << c.name;
    }
}

TEST(PrivilegedActionGuardRegistry, ArmingAfterAConfirmedPassStandsOnTheGatesSession)
{
    RegistryRig r;
    (void)r.rig.lifecycle->refresh();  // the access gate's pass
    // Arming after the refresh lets the guard stand on a session the lifecycle has already
    // confirmed, with no online authorization of its own before the outage.
    r.rig.arm();
    r.offline();
    EXPECT_EQ(r.rig.authorizeCode(), "<granted>");
    EXPECT_EQ(r.rig.authorizeCode(HighRiskActionKind::changeRetentionPolicy, digestOf('r'), "retention",
                                  "clinic_policy"),
              "registry_unavailable");
}

TEST(PrivilegedActionGuard, TimeOutsAndConnectionFailuresCountAsOffline)
{
    struct Case {
        std::function<RegistrySession()> failure;
        const char* expected;
    };
    // A timeout, unreachable() or a 503 counts as an outage and the standing carries the request;
    // a TLS failure or a 403 does not.
    const Case cases[] = {
        {[]() -> RegistrySession { throw RegistryCallTimeout(); }, "<granted>"},
        {[]() -> RegistrySession { throw RegistryTransportFailure::unreachable(QStringLiteral("connection_failed")); },
         "<granted>"},
        {[]() -> RegistrySession { throw RegistryTransportFailure::unreachable(QStringLiteral("network_error")); }, "<granted>"},
        {[]() -> RegistrySession { throw RegistryTransportFailure::forHttpStatus(503); }, "<granted>"},
        {[]() -> RegistrySession { throw RegistryTransportFailure(QStringLiteral("tls_failed")); }, "registry_unavailable"},
        {[]() -> RegistrySession { throw RegistryTransportFailure::forHttpStatus(403); }, "registry_unavailable"},
        // A code that reads like an unreachable one is not taken for it: only the failure's kind counts.
        {[]() -> RegistrySession { throw RegistryTransportFailure(QStringLiteral("connection_failed")); },
         "registry_unavailable"},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.arm();
        ASSERT_EQ(rig.authorizeCode(), "<granted>");
        // From here both session checks of an authorization meet the failure, so a grant rests
        // wholly on the standing won by the first one.
        rig.source = c.failure;
        EXPECT_EQ(rig.authorizeCode(), c.expected);
    }
}
