/*
 * Shows the records whose retention has ended and lets a permitted user change the policy's
 * figures. load() fetches the policy, the records and the right to change together, and rebuild()
 * draws the page from them. A change passes from editPolicy(), which checks the figures in a
 * dialog, to authorizeAndSave(), which gets a grant for exactly those figures and hands both to
 * the service. A successful save loads everything again. _mayChange and _saving decide whether the
 * policy can be edited.
 */
#include "screens/privacy/retention_review_screen.h"

#include "runtime/argument_error.h"
#include "screens/shell_widgets.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/privacy/retention_policy_change_denied.h"
#include "services/privacy/retention_service.h"
#include "services/security/privileged_action_denied.h"
#include "services/security/privileged_action_guard.h"
#include "runtime/ui_task.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QVBoxLayout>
#include <memory>

namespace {
// Shown for whatever RetentionPolicy::parseFigure refuses, so the range named here has to agree
// with that function.
const QString kOutOfRange = QStringLiteral("A whole number of years, from 1 to 99.");
}

RetentionReviewScreen::RetentionReviewScreen(Options options, QWidget* parent) : QWidget(parent), _o(std::move(options))
{
    // Thrown before any widget is made, as load() uses the service without a further check.
    if (!_o.service)
        throw ArgumentError(QStringLiteral("service"), QStringLiteral("The review needs the retention service."));
    if (!_o.mayChange)
        _o.mayChange = [] { return ClinicUserStore::shared().can(ClinicCapability::changeRetentionPolicy); };
    // The digest stands for one set of figures, so the authorization is asked for that policy and
    // not for policy changes in general.
    if (!_o.authorize)
        _o.authorize = [](const QByteArray& digest) {
            return PrivilegedActionGuard::instance().authorize(HighRiskActionKind::changeRetentionPolicy, digest,
                                                               QStringLiteral("retention"), QStringLiteral("clinic_policy"));
        };
    setObjectName(QStringLiteral("retention-review-screen"));
    auto* holder = new QWidget;
    // _body has to exist before the first rebuild(), which adds the content to it.
    _body = new QVBoxLayout(holder);
    _body->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(holder);
    auto* header = new ClinicalPageHeader(QStringLiteral("Records due for review"));
    header->setEyebrow(QStringLiteral("Settings"));
    header->setSubtitle(QStringLiteral("Nothing here is deleted, by this screen or by anything else. These are the records "
                                       "your policy no longer requires you to keep."));
    page->setHeader(header);
    page->setMaxContentWidth(920);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    // Nothing is loaded yet, so this first pass shows the progress indicator until load()
    // delivers.
    rebuild();
    load();
}

QString RetentionReviewScreen::policySummary(const RetentionPolicy& p)
{
    // The paediatric period counts from the age of majority. Figures of 8, 7, 18 and 10 read
    // "Standard 8 years · Paediatric 7 after age 18 · Medico-legal 10 years". The arg() calls fill
    // the markers in ascending order, so they must stay in this sequence.
    return QStringLiteral("Standard %1 years · Paediatric %2 after age %3 · Medico-legal %4 years")
        .arg(p.standardYears)
        .arg(p.paediatricYears)
        .arg(p.majorityAge)
        .arg(p.medicoLegalYears);
}

QString RetentionReviewScreen::day(const std::optional<QDate>& date)
{
    if (!date)
        return QStringLiteral("not recorded");
    // Day and month are padded to two digits: 5 March starts "05/03/".
    return date->toString(QStringLiteral("dd/MM/yyyy"));
}

void RetentionReviewScreen::load()
{
    RetentionService* service = _o.service;
    auto mayChange = _o.mayChange;
    // The three values travel as one result, so the page never pairs a new list with an old policy
    // or an old right.
    struct Loaded {
        RetentionPolicy policy;
        QList<RetentionRecord> records;
        bool mayChange = false;
    };
    UiTask::run(
        this, [service, mayChange] { return Loaded{service->policy(), service->dueForReview(), mayChange()}; },
        [this](UiTask::Outcome<Loaded> outcome) {
            // A failed load leaves the progress indicator.
            if (outcome.ok()) {
                _policy = outcome.value->policy;
                _records = outcome.value->records;
                _mayChange = outcome.value->mayChange;
                rebuild();
            }
            // Sent after a failure too, so it means that the load has ended, not that it worked.
            Q_EMIT loaded();
        });
}

void RetentionReviewScreen::rebuild()
{
    if (_content) {
        _body->removeWidget(_content);
        _content->hide();
        _content->deleteLater();
    }
    // Unset records mean that nothing has been loaded yet; an empty list means that a load found
    // nothing due. The two must stay distinct, or the page would claim that nothing is due while
    // still loading.
    if (!_records) {
        _content = new ClinicalProgress(QStringLiteral("Loading"));
    } else {
        QList<QWidget*> parts{policySection()};
        if (_records->isEmpty()) {
            auto* empty = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("Nothing is due for review"));
            empty->setObjectName(QStringLiteral("retention-nothing-due"));
            empty->setMessage(QStringLiteral("Every record is either inside the retention period or on hold."));
            empty->setBoundedHeight(false);
            parts.append(empty);
        } else {
            for (const RetentionRecord& r : *_records)
                parts.append(recordCard(r));
        }
        _content = ShellWidgets::column(parts, 12);
    }
    _body->addWidget(_content);
}

QWidget* RetentionReviewScreen::policySection()
{
    QList<QWidget*> lines{ShellWidgets::text(policySummary(_policy), ShellWidgets::Role::body)};
    lines.first()->setObjectName(QStringLiteral("retention-policy-summary"));
    // This decides only what is offered. The service can still refuse the save with
    // RetentionPolicyChangeDenied, which authorizeAndSave() handles.
    if (_mayChange) {
        // During a save the button stays visible but is disabled and has no handler; the rebuild()
        // after the save state changes is what switches it.
        auto* change = new ClinicalButton(QStringLiteral("Change the policy"), ClinicalButtonVariant::secondary,
                                          _saving ? std::function<void()>() : [this] { editPolicy(); });
        change->setObjectName(QStringLiteral("retention-change-policy"));
        change->setEnabled(!_saving);
        lines.append(ShellWidgets::row({change}));
    } else {
        auto* note = ShellWidgets::text(QStringLiteral("Only a doctor can change this clinic-wide policy."), ShellWidgets::Role::muted);
        note->setObjectName(QStringLiteral("retention-doctor-only"));
        lines.append(note);
    }
    auto* section = new ClinicalSection(QStringLiteral("Policy"), ShellWidgets::column(lines, 8));
    section->setObjectName(QStringLiteral("retention-policy-section"));
    return section;
}

QWidget* RetentionReviewScreen::recordCard(const RetentionRecord& r)
{
    // The patient number stands in for an empty name, both in the title and in the semantic label.
    const QString name = r.patientName.isEmpty() ? r.patientNumber : r.patientName;
    auto* title = ShellWidgets::text(name, ShellWidgets::Role::label);
    auto* chip = new ClinicalStatusChip(RetentionProfiles::label(r.status.profile), ClinicalStatusTone::neutral);
    auto* line = ShellWidgets::text(QStringLiteral("Last contact ") + day(r.status.lastContact)
                                        + QStringLiteral(" · retention ended ") + day(r.status.retainUntil),
                                    ShellWidgets::Role::muted);
    auto* card = new ClinicalCard(ShellWidgets::column({ShellWidgets::row({title, chip}), line}, 4));
    card->setObjectName(QStringLiteral("retention-record"));
    card->setSemanticLabel(name + QStringLiteral(". ") + RetentionProfiles::label(r.status.profile));
    return card;
}

void RetentionReviewScreen::editPolicy()
{
    // Repeats the button's own conditions, so a call from elsewhere cannot open the editor without
    // the right or during a save.
    if (!_mayChange || _saving)
        return;
    auto makeField = [](const QString& label, int value, const QString& key) {
        auto* field = new ClinicalTextField(label);
        field->setObjectName(key);
        field->setKeyboardType(ClinicalKeyboardType::number);
        field->setText(QString::number(value));
        return field;
    };
    auto* standard = makeField(QStringLiteral("Standard, in years"), _policy.standardYears, QStringLiteral("retention-standard"));
    auto* paediatric = makeField(QStringLiteral("Paediatric, in years after majority"), _policy.paediatricYears,
                                 QStringLiteral("retention-paediatric"));
    auto* medicoLegal = makeField(QStringLiteral("Medico-legal, in years"), _policy.medicoLegalYears,
                                  QStringLiteral("retention-medico-legal"));
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* save = new ClinicalButton(QStringLiteral("Save"), ClinicalButtonVariant::primary);
    cancel->setObjectName(QStringLiteral("retention-policy-cancel"));
    save->setObjectName(QStringLiteral("retention-policy-save"));
    // The handlers below can hold on to fields that are already gone with their dialog, so they
    // use guarded pointers.
    QPointer<ClinicalTextField> s(standard), p(paediatric), m(medicoLegal);
    // The age of majority has no field. It is carried over from the current policy, so the policy
    // that is authorized and saved is complete.
    const int majority = _policy.majorityAge;
    // The figures are checked before the dialog closes: a slip is refused beside its field
    // instead of quietly becoming the default (10 medico-legal years must never turn into 3).
    auto validated = std::make_shared<std::optional<RetentionPolicy>>();
    QPointer<RetentionReviewScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Retention policy"), ClinicalDialogKind::information, {cancel, save},
        QStringLiteral("How long this practice keeps a record after the last visit, bill or document. These are your "
                       "clinic's figures, not a legal opinion — what the law requires depends on the record and on your "
                       "council."),
        ShellWidgets::column({standard, paediatric, medicoLegal}, 12),
        [self, validated](std::optional<QVariant> result) {
            // Only Save pops with true. Cancel gives false, another way of closing may give no
            // result, and `validated` is filled only by a submit that passed its checks.
            if (!self || !result || !result->toBool() || !*validated)
                return;
            self->authorizeAndSave(**validated);
        });
    if (!dialog)
        return;
    cancel->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
    // Shared by the Save button and by submitting any of the three fields, so both routes go
    // through the same checks.
    auto submit = [dialog, s, p, m, majority, validated] {
        if (!s || !p || !m)
            return;
        // All three fields are checked before `ok` is tested, so every wrong figure gets its
        // message in one go.
        bool ok = true;
        auto check = [&ok](ClinicalTextField* field) {
            const auto figure = RetentionPolicy::parseFigure(field->text());
            // A good figure also clears the message left by an earlier attempt.
            field->setErrorText(figure ? std::nullopt : std::optional<QString>(kOutOfRange));
            ok = ok && figure.has_value();
            // The 0 is only a filler for a refused figure. If the first field is refused,
            // standardYears becomes 0, the other two are still checked, and the return below drops
            // the policy and leaves the dialog open.
            return figure.value_or(0);
        };
        RetentionPolicy policy;
        policy.standardYears = check(s);
        policy.paediatricYears = check(p);
        policy.medicoLegalYears = check(m);
        policy.majorityAge = majority;
        if (!ok)
            return;
        *validated = policy;
        // `validated` has to be filled before this pop, because the dialog's result callback reads
        // it.
        ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true));
    };
    save->setOnPressed(submit);
    for (ClinicalTextField* field : {standard, paediatric, medicoLegal})
        field->setOnSubmitted([submit](const QString&) { submit(); });
}

void RetentionReviewScreen::authorizeAndSave(const RetentionPolicy& policy)
{
    auto authorize = _o.authorize;
    // Taken from the same policy that is later passed to savePolicy(), so the grant and the saved
    // figures belong together. Changing the policy between the two steps would break that.
    const QByteArray digest = RetentionService::policyDigest(policy);
    UiTask::run(
        this, [authorize, digest] { return authorize(digest); },
        [this, policy](UiTask::Outcome<PrivilegedActionGrant> outcome) {
            if (!outcome.ok()) {
                std::optional<QString> description;
                // The failure arrives as an exception_ptr, and rethrowing it is how its type is
                // found. A denial may yield a description; any other failure leaves it empty and
                // gets the general message below.
                try {
                    std::rethrow_exception(outcome.failure);
                } catch (const PrivilegedActionDenied& e) {
                    description = describePresenceDenial(e.denialCode());
                } catch (...) {
                }
                if (description)
                    ClinicalSnackbar::show(this, QStringLiteral("The policy was not changed because ") + *description + QStringLiteral("."),
                                           ClinicalStatusTone::info);
                else
                    ClinicalSnackbar::show(this, QStringLiteral("The policy was not changed. A clinic administrator must authorize it."),
                                           ClinicalStatusTone::warning);
                // Each way out of this method's callbacks sends saveFinished() once, after a
                // refused authorization as well as after a save.
                Q_EMIT saveFinished();
                return;
            }
            // Set only once the authorization is granted. The rebuild() that follows disables the
            // button for the length of the save.
            _saving = true;
            rebuild();
            RetentionService* service = _o.service;
            // The grant is copied out because the outcome ends with this callback, while the save
            // task still needs it.
            const PrivilegedActionGrant grant = *outcome.value;
            UiTask::run(
                this, [service, policy, grant] { service->savePolicy(policy, grant); },
                [this](UiTask::Outcome<void> saved) {
                    // Cleared before the page is drawn again, since policySection() reads it to
                    // decide whether the button works.
                    _saving = false;
                    if (saved.ok()) {
                        ClinicalSnackbar::show(this, QStringLiteral("Clinic retention policy updated."), ClinicalStatusTone::success);
                        // New figures can change which records are due as well as the summary, so
                        // the whole page is loaded again.
                        load();
                    } else {
                        // Three cases are told apart: the user may not change the policy, the
                        // grant was not accepted, or the save failed for another reason. Only the
                        // second asks for a new authorization.
                        try {
                            std::rethrow_exception(saved.failure);
                        } catch (const RetentionPolicyChangeDenied&) {
                            ClinicalSnackbar::show(this, QStringLiteral("Only a doctor can change this clinic-wide policy."),
                                                   ClinicalStatusTone::warning);
                        } catch (const PrivilegedActionDenied&) {
                            ClinicalSnackbar::show(this, QStringLiteral("The policy was not changed. Please authorize it again."),
                                                   ClinicalStatusTone::warning);
                        } catch (...) {
                            ClinicalSnackbar::show(this, QStringLiteral("The policy was not changed."), ClinicalStatusTone::danger);
                        }
                        // Nothing is reloaded after a failure, so the page is redrawn here to
                        // enable the button again. _policy still holds the old figures, and the
                        // editor will start from them.
                        rebuild();
                    }
                    // Marks the end of the save whatever its result; the end of the reload after a
                    // success is reported by loaded().
                    Q_EMIT saveFinished();
                });
        });
}
