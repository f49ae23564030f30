#pragma once

#include "services/privacy/privacy_notice.h"

#include <QDate>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class PrivacyNoticeStore;
class QVBoxLayout;

// "Privacy notice": the clinic's statements to its patients, each in English and optionally in
// the clinic's second language. Saving a statement stamps the notice with today's date as its
// version; headings are fixed and statements cannot be added or removed.
class PrivacyNoticeScreen : public QWidget {
    Q_OBJECT
public:
    struct Options {
        PrivacyNoticeStore* store = nullptr;  // the program's when null
        std::function<QDate()> today;         // local date; the system's when null
    };

    explicit PrivacyNoticeScreen(QWidget* parent = nullptr);
    explicit PrivacyNoticeScreen(Options options, QWidget* parent = nullptr);

    // Opens the editor of statement `index` / of the second language.
    void editItem(int index);
    void editLanguage();
    // The edit a dialog's Save makes (public for the dialogs and tests).
    void saveItem(int index, const QString& body, const QString& bodyLocal);
    void saveLanguage(const QString& language);

    const std::optional<PrivacyNotice>& notice() const { return _notice; }
    bool saving() const { return _saving; }

Q_SIGNALS:
    void loaded();
    void saveFinished();

private:
    void load();
    void rebuild();
    void store(const PrivacyNotice& next, std::optional<int> item, const PrivacyNotice& previous);
    QWidget* itemCard(int index, const PrivacyNoticeItem& item);

    Options _o;
    std::optional<PrivacyNotice> _notice;
    bool _saving = false;
    // The statement whose last save failed, and nothing once another save starts.
    std::optional<int> _failedItem;
    bool _languageFailed = false;
    class ClinicalPageHeader* _header = nullptr;
    QVBoxLayout* _body = nullptr;
    QPointer<QWidget> _content;
};
