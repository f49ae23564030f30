/*
 * Turns the bundled Markdown policy into a column of headings, paragraphs and link buttons.
 * retry() moves the view from loading to shown or failed, and parse() supplies the paragraphs for
 * the shown phase. State changes end in rebuild(), which replaces the whole content widget from
 * _phase, _paragraphs, _opening and _failed instead of patching it. A link button goes through
 * openLink(), which keeps _opening set until the launcher reports back. open() puts the view into
 * a clinical dialog with a close button.
 */
#include "screens/privacy/privacy_policy_dialog.h"

#include "runtime/state_error.h"
#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QDesktopServices>
#include <QFile>
#include <QRegularExpression>
#include <QVBoxLayout>

// Stays at global scope: Q_INIT_RESOURCE declares the resource's init function where it is used,
// so inside a namespace it would name a function that does not exist.
static void initPrivacyPolicyAssets() { Q_INIT_RESOURCE(halvyra_assets); }

namespace {
const QRegularExpression& linkPattern()
{
    // Group 1 is the label and group 2 the address. The address ends at the first space or closing
    // parenthesis, and a link that is not https does not match, so it stays in the text as
    // written.
    static const QRegularExpression pattern(QStringLiteral("\\[([^\\]]+)\\]\\((https://[^\\s)]+)\\)"));
    return pattern;
}
}  // namespace

PrivacyPolicyDialog::PrivacyPolicyDialog(QWidget* parent) : PrivacyPolicyDialog(Options(), parent) {}

PrivacyPolicyDialog::PrivacyPolicyDialog(Options options, QWidget* parent) : QWidget(parent), _o(std::move(options))
{
    // Both defaults must be in place before retry() at the end of the constructor, which takes its
    // copy of the loader from _o.
    if (!_o.load)
        _o.load = [] { return std::optional<QString>(loadBundled()); };
    // openUrl() answers at once, so done runs before launch returns. openLink() therefore has to
    // set _opening before it calls launch, not after.
    if (!_o.launch)
        _o.launch = [](const QUrl& url, std::function<void(bool)> done) { done(QDesktopServices::openUrl(url)); };
    setObjectName(QStringLiteral("privacy-policy-view"));
    _body = new QVBoxLayout(this);
    _body->setContentsMargins(0, 0, 0, 0);
    retry();
}

QString PrivacyPolicyDialog::loadBundled()
{
    // The static initialiser registers the resource on the first call only, and before the file is
    // opened below.
    static const bool registered = (initPrivacyPolicyAssets(), true);
    (void)registered;
    QFile file(QStringLiteral(":/halvyra/assets/PRIVACY_POLICY.md"));
    if (!file.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("Policy asset unreadable"));
    QString text = QString::fromUtf8(file.readAll());
    if (text.trimmed().isEmpty())
        throw StateError(QStringLiteral("Empty policy"));
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

// Parts are separated by blank lines. "## Data", a blank line, then "- a" and "- b" on two lines
// give a heading "Data" and one paragraph "• a", "• b". A line directly under a heading, with no
// blank line between, becomes part of the heading's text.
QList<PrivacyPolicyDialog::Paragraph> PrivacyPolicyDialog::parse(const QString& raw)
{
    QString text = raw;
    // Repeated here because a caller's own loader may supply CR LF text. Without it such text
    // holds no two LF in a row and would come out as a single part.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QList<Paragraph> out;
    for (const QString& part : text.split(QStringLiteral("\n\n"))) {
        const QString p = part.trimmed();
        if (p.isEmpty() || p == QLatin1String("# Halvyra Privacy Policy"))
            continue;
        Paragraph paragraph;
        if (p.startsWith(QLatin1String("## "))) {
            paragraph.heading = true;
            paragraph.text = p.mid(3);
            out.append(paragraph);
            continue;
        }
        QStringList lines = p.split(QLatin1Char('\n'));
        for (QString& line : lines)
            if (line.startsWith(QLatin1String("- ")))
                line = QStringLiteral("• ") + line.mid(2);
        QString body = lines.join(QLatin1Char('\n'));
        QString shown;
        // `from` is the end of the last match in body. For "See [terms](address) now" the match
        // starts at 4, so shown becomes "See " plus "terms", from moves past the closing
        // parenthesis, and the tail " now" is added after the loop.
        qsizetype from = 0;
        auto it = linkPattern().globalMatch(body);
        while (it.hasNext()) {
            const auto m = it.next();
            shown += body.mid(from, m.capturedStart() - from) + m.captured(1);
            from = m.capturedEnd();
            paragraph.links.append({m.captured(1), m.captured(2)});
        }
        shown += body.mid(from);
        paragraph.text = shown;
        out.append(paragraph);
    }
    return out;
}

bool PrivacyPolicyDialog::isOpenable(const QString& address)
{
    // StrictMode makes a malformed address invalid instead of letting QUrl repair it. The scheme
    // compares reliably because QUrl keeps it in lower case.
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() && url.userInfo().isEmpty();
}

void PrivacyPolicyDialog::retry()
{
    _phase = Phase::loading;
    rebuild();
    // The task works on a copy of the loader, so the work itself does not reach into the widget.
    auto load = _o.load;
    UiTask::run(
        this,
        [load] {
            const std::optional<QString> text = load();
            // No text and blank text are thrown, so they end in the failed phase just like a read
            // error.
            if (!text || text->trimmed().isEmpty())
                throw StateError(QStringLiteral("Empty policy"));
            return *text;
        },
        [this](UiTask::Outcome<QString> outcome) {
            if (outcome.ok()) {
                _paragraphs = parse(*outcome.value);
                _phase = Phase::shown;
            } else {
                _phase = Phase::failed;
            }
            rebuild();
            Q_EMIT loaded();
        });
}

void PrivacyPolicyDialog::openLink(const QString& address)
{
    // One link is opened at a time; a press while another is pending is dropped. The address is
    // checked here as well as by the pattern, since this method is public.
    if (_opening || !isOpenable(address))
        return;
    _opening = true;
    _failed.reset();
    rebuild();
    // The launcher may report back after the dialog has been closed, so the callback holds a
    // guarded pointer.
    QPointer<PrivacyPolicyDialog> self(this);
    _o.launch(QUrl(address), [self, address](bool opened) {
        if (!self)
            return;
        self->_opening = false;
        if (opened)
            self->_failed.reset();
        else
            self->_failed = address;
        self->rebuild();
        Q_EMIT self->linkFinished();
    });
}

void PrivacyPolicyDialog::rebuild()
{
    // This can run inside the press handler of a button in the old content, Retry or a link, so
    // that content is deleted later, not at once. It is hidden now because it lives on until the
    // event loop deletes it.
    if (_content) {
        _body->removeWidget(_content);
        _content->hide();
        _content->deleteLater();
    }
    if (_phase == Phase::loading) {
        auto* loading = ShellWidgets::text(QStringLiteral("Loading policy…"), ShellWidgets::Role::body);
        loading->setObjectName(QStringLiteral("privacy-policy-loading"));
        ClinicalAccessibility::setLiveRegion(loading, true);
        _content = loading;
    } else if (_phase == Phase::failed) {
        auto* message = ShellWidgets::text(QStringLiteral("Could not load the bundled policy. Please retry."), ShellWidgets::Role::body);
        message->setObjectName(QStringLiteral("privacy-policy-failed"));
        auto* again = new ClinicalButton(QStringLiteral("Retry"), ClinicalButtonVariant::secondary, [this] { retry(); });
        again->setObjectName(QStringLiteral("privacy-policy-retry"));
        _content = ShellWidgets::column({message, ShellWidgets::row({again})}, 12);
    } else {
        QList<QWidget*> parts;
        int linkIndex = 0;
        for (const Paragraph& p : _paragraphs) {
            if (p.heading) {
                auto* heading = ShellWidgets::text(p.text, ShellWidgets::Role::label);
                heading->setObjectName(QStringLiteral("privacy-policy-heading"));
                parts.append(heading);
                continue;
            }
            auto* body = ShellWidgets::text(p.text, ShellWidgets::Role::body);
            body->setWrap(true);
            body->setSelectable(true);
            body->setObjectName(QStringLiteral("privacy-policy-paragraph"));
            parts.append(body);
            for (const Link& link : p.links) {
                const QString address = link.address;
                auto* button = new ClinicalButton(link.label, ClinicalButtonVariant::quiet, [this, address] { openLink(address); });
                // The index runs on across paragraphs, so the object names are unique in the view
                // and follow reading order from 0.
                button->setObjectName(QStringLiteral("privacy-policy-link-") + QString::number(linkIndex++));
                button->setEnabled(!_opening);
                parts.append(ShellWidgets::row({button}));
                // The failure is matched by address, so two links to the same address both show
                // the message.
                if (_failed && *_failed == address) {
                    auto* copy = ShellWidgets::text(
                        QStringLiteral("Could not open this link. Copy the address into your browser:"), ShellWidgets::Role::small);
                    copy->setObjectName(QStringLiteral("privacy-policy-link-failed"));
                    auto* where = ShellWidgets::text(address, ShellWidgets::Role::small);
                    where->setSelectable(true);
                    parts.append(copy);
                    parts.append(where);
                }
            }
        }
        _content = ShellWidgets::column(parts, 12);
    }
    _body->addWidget(_content);
}

QWidget* PrivacyPolicyDialog::open(QWidget* context, Options options)
{
    auto* view = new PrivacyPolicyDialog(std::move(options));
    auto* close = new ClinicalButton(QStringLiteral("Close policy"), ClinicalButtonVariant::primary);
    close->setObjectName(QStringLiteral("privacy-policy-close"));
    ClinicalDialog* dialog =
        showClinicalDialog(context, QStringLiteral("Halvyra privacy policy"), ClinicalDialogKind::information, {close}, QString(), view);
    // Without a dialog nothing has taken over the two widgets, so they are deleted here.
    if (!dialog) {
        delete view;
        delete close;
        return nullptr;
    }
    // Set only now because the handler needs the dialog's pointer, which does not exist when the
    // button is made.
    close->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, std::nullopt); });
    return dialog;
}
