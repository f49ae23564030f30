#pragma once

#include "services/certificates/certificate_filing.h"
#include "services/certificates/certificate_template.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class CertificateStore;
class ClinicalButton;
class ClinicalSection;
class ClinicalTextLabel;
class QPrinter;
class QVBoxLayout;

// Where a doctor writes a certificate or letter for one patient: a template, the blanks the
// record cannot fill, the page as it will print, and "Issue and file", which seals the PDF
// among the patient's documents, records it as the patient's "certificate" document and opens
// the print dialog. Opened from the patient record hub ("Write a certificate"); the hub rereads
// the patient when it closes. Every read and write runs on the thread pool.
class CertificateScreen : public QWidget {
    Q_OBJECT
public:
    using PrinterChooser = std::function<void(QWidget* context, const QString& jobName, std::function<void(QPrinter*)> chosen)>;

    // The third text is what the hub passes beside the patient (empty); it is not used. The
    // templates and the filing are the clinic's (both set).
    CertificateScreen(QString patientNumber, QString patientName, QString unused, std::shared_ptr<CertificateStore> store,
                      std::shared_ptr<CertificateFiling> filing, QWidget* parent = nullptr);

    void setPrinterChooser(PrinterChooser chooser) { _chooser = std::move(chooser); }

    bool isLoaded() const { return _templates.has_value(); }
    bool isIssuing() const { return _issuing; }
    bool isBlocked() const { return isLoaded() && (!_prescriber || !_signerMaySign); }
    std::optional<CertificateTemplate> selected() const { return _selected; }
    const QList<CertificateTemplate>& templates() const;
    // The selected template resolved with the record and the typed values.
    CertificateTemplate::Resolved resolved() const;
    // The last certificate filed from this screen.
    std::optional<CertificateFiling::Filed> lastFiled() const { return _filed; }
    int loads() const { return _loads; }

    void select(const QString& templateId);
    void setValue(const QString& name, const QString& value);
    void issue();
    void editWording();
    void resetWording();

Q_SIGNALS:
    void loaded();
    void issued();

private:
    void load(std::optional<QString> keep = std::nullopt);
    void rebuild();
    void refreshPage();
    QHash<QString, QString> values() const;
    QString missingLabels(const QStringList& missing) const;

    QString _number;
    QString _name;
    std::shared_ptr<CertificateStore> _store;
    std::shared_ptr<CertificateFiling> _filing;
    PrinterChooser _chooser;
    std::optional<QList<CertificateTemplate>> _templates;
    std::optional<CertificateTemplate> _selected;
    std::optional<CertificateIdentity> _identity;
    bool _prescriber = true;
    bool _signerMaySign = true;  // false: a staff user who may not sign (an assistant) is signed in
    bool _issuing = false;
    bool _dateShown = false;  // the header's date chip, set once
    int _loads = 0;
    // Typed values by placeholder name; kept for the life of the screen, so a value carries
    // over to another template that asks the same name.
    QHash<QString, QString> _values;
    std::optional<CertificateFiling::Filed> _filed;

    class ClinicalPageHeader* _header = nullptr;
    QVBoxLayout* _body = nullptr;
    QPointer<QWidget> _content;
    QPointer<ClinicalSection> _pageSection;
    QPointer<ClinicalTextLabel> _pageText;
    QPointer<ClinicalButton> _issueButton;
};
