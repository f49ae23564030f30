#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>

class ClinicalButton;
class QVBoxLayout;

// The "Halvyra privacy policy" dialog: the bundled PRIVACY_POLICY.md in its small Markdown
// subset (title line, "## " headings, "- " list lines, [label](https://...) links), loaded on
// first use, with a Retry when it cannot be read and one button per link.
class PrivacyPolicyDialog : public QWidget {
    Q_OBJECT
public:
    struct Link {
        QString label;
        QString address;
        bool operator==(const Link&) const = default;
    };
    struct Paragraph {
        bool heading = false;
        QString text;  // links replaced by their labels, list dashes by bullets
        QList<Link> links;
        bool operator==(const Paragraph&) const = default;
    };
    struct Options {
        // The policy text; throws (or gives none) when it cannot be read. The bundled asset when null.
        std::function<std::optional<QString>()> load;
        // Opens an address with the system's handler and reports whether it did. QDesktopServices when null.
        std::function<void(const QUrl& url, std::function<void(bool opened)> done)> launch;
    };

    explicit PrivacyPolicyDialog(QWidget* parent = nullptr);
    explicit PrivacyPolicyDialog(Options options, QWidget* parent = nullptr);

    // The bundled asset, CR LF turned into LF; throws StateError "Empty policy" when blank.
    static QString loadBundled();
    // The paragraphs shown, in order (blank parts and the title skipped).
    static QList<Paragraph> parse(const QString& text);
    // A plain https address with a host and no user information.
    static bool isOpenable(const QString& address);
    // Opens the dialog over `context` (null without a navigator).
    static QWidget* open(QWidget* context, Options options = Options());

    void retry();
    void openLink(const QString& address);
    bool isOpening() const { return _opening; }
    const std::optional<QString>& failedAddress() const { return _failed; }

Q_SIGNALS:
    void loaded();
    void linkFinished();

private:
    void rebuild();

    Options _o;
    enum class Phase { loading, failed, shown } _phase = Phase::loading;
    QList<Paragraph> _paragraphs;
    bool _opening = false;
    std::optional<QString> _failed;
    QVBoxLayout* _body = nullptr;
    QPointer<QWidget> _content;
};
