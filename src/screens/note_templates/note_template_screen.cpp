/*
 * Turns a note template into a form and the form back into text for the note. The constructor
 * walks the sections once, and fieldOf() or chipsOf() makes each prompt's widgets and registers
 * them under its linkId. Typed text stays in the fields, while chip answers live in _picked and
 * _pickedMany and are painted onto the chips by refreshChips(). Add gathers both through
 * answers(), has the template compose them and pops the page with the result, which open() turns
 * back into a string map for its caller.
 */
#include "screens/note_templates/note_template_screen.h"

#include "screens/shell_widgets.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_wrap_layout.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QCalendarWidget>
#include <QVBoxLayout>

namespace {
// Only ASCII digits pass, not those of other scripts. The filter and the live formatter share this
// test and so agree: 120/80 mmHg becomes 120/80 with its trailing space kept.
bool isQuantityUnit(QChar c) { return (c >= u'0' && c <= u'9') || c == u'.' || c == u'/' || c == u' ' || c == u'-'; }
}  // namespace

QString NoteTemplateScreen::quantityFilter(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text)
        if (isQuantityUnit(c))
            out.append(c);
    return out;
}

NoteTemplateScreen::NoteTemplateScreen(NoteTemplate noteTemplate, std::function<QDate()> today, DatePicker pickDate,
                                       QWidget* parent)
    : QWidget(parent), _template(std::move(noteTemplate)), _today(std::move(today)), _pickDate(std::move(pickDate))
{
    setObjectName(QStringLiteral("note-template-screen"));
    if (!_today)
        _today = [] { return QDate::currentDate(); };
    if (!_pickDate)
        _pickDate = &NoteTemplateScreen::pickWithCalendar;

    QList<QWidget*> sections;
    for (const NoteTemplateSection& section : _template.sections) {
        QList<QWidget*> fields;
        for (const NoteTemplateItem& item : section.items)
            fields.append(fieldOf(item));
        auto* card = new ClinicalCard(ShellWidgets::column(fields, 16));
        auto* block = new ClinicalSection(NoteTemplate::sectionLabel(section.linkId), card);
        block->setObjectName(QStringLiteral("note-template-section-") + section.linkId);
        sections.append(block);
    }
    auto* page = new ClinicalScaffold(ShellWidgets::column(sections, 24));
    auto* header = new ClinicalPageHeader(_template.title);
    header->setEyebrow(QStringLiteral("Template"));
    header->setSubtitle(QStringLiteral("Fill in what applies. Anything left blank is left out of the note."));
    page->setHeader(header);
    _add = new ClinicalButton(QStringLiteral("Add to note"), ClinicalButtonVariant::primary, [this] {
        // The navigator carries results as a QVariant, so the composed strings are repacked as a
        // QVariantMap, the one type open() accepts.
        QVariantMap composed;
        const QMap<QString, QString> sections = _template.compose(answers());
        for (auto it = sections.constBegin(); it != sections.constEnd(); ++it)
            composed.insert(it.key(), it.value());
        close(QVariant(composed));
    });
    _add->setIcon(ClinicalIcon::playlistAdd);
    _add->setObjectName(QStringLiteral("note-template-add"));
    // No result is what tells leaving from adding: Add with nothing filled in still returns a map,
    // even if an empty one.
    _cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary, [this] { close(std::nullopt); });
    _cancel->setObjectName(QStringLiteral("note-template-cancel"));
    page->setActions({_cancel, _add});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
}

void NoteTemplateScreen::close(std::optional<QVariant> result)
{
    if (ClinicalNavigator* nav = ClinicalNavigator::of(this))
        nav->popRouteOf(this, std::move(result));
}

void NoteTemplateScreen::open(QWidget* context, const NoteTemplate& noteTemplate,
                              std::function<void(std::optional<QMap<QString, QString>>)> done)
{
    // Without a navigator nothing opens and done is never called.
    ClinicalNavigator* nav = ClinicalNavigator::of(context);
    if (!nav)
        return;
    nav->push(new NoteTemplateScreen(noteTemplate), [done](std::optional<QVariant> result) {
        if (!done)
            return;
        // Cancel sends no value, and a value of another type is treated the same way, so done gets
        // either the sections from Add or nothing.
        if (!result || result->typeId() != QMetaType::QVariantMap) {
            done(std::nullopt);
            return;
        }
        QMap<QString, QString> sections;
        const QVariantMap map = result->toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            sections.insert(it.key(), it.value().toString());
        done(sections);
    });
}

QWidget* NoteTemplateScreen::fieldOf(const NoteTemplateItem& item)
{
    if (item.type == NoteTemplateFieldType::choice || item.type == NoteTemplateFieldType::multiChoice)
        return chipsOf(item);
    ClinicalTextField* field = nullptr;
    const QString linkId = item.linkId;
    switch (item.type) {
    case NoteTemplateFieldType::quantity:
        field = new ClinicalTextField(item.unit.isEmpty() ? item.text : item.text + QStringLiteral(" (") + item.unit + u')');
        field->setKeyboardType(ClinicalKeyboardType::number);
        // Dropping characters would leave the cursor too far right, so it is counted again, one
        // step for each kept character before it. For 12a3 with the cursor after the a, the text
        // becomes 123 and the cursor takes two steps, landing between 2 and 3.
        field->setInputFormatters({[](const TextEditingValue&, const TextEditingValue& after) {
            TextEditingValue kept;
            for (qsizetype i = 0; i < after.text.size(); ++i) {
                if (!isQuantityUnit(after.text.at(i)))
                    continue;
                kept.text.append(after.text.at(i));
                if (i < after.cursor)
                    ++kept.cursor;
            }
            return kept;
        }});
        break;
    case NoteTemplateFieldType::date:
        field = ClinicalTextField::date(item.text, [this, linkId] { pickDate(linkId); }, QStringLiteral("DD/MM/YYYY"));
        break;
    default:
        field = ClinicalTextField::multiline(item.text, 4, 1);
        break;
    }
    field->setObjectName(QStringLiteral("note-template-field-") + linkId);
    // A prompt that shares its linkId with an earlier one takes over its text.
    if (const auto& earlier = _fields.value(linkId); !earlier.isEmpty() && earlier.first())
        field->setText(earlier.first()->text());
    // Appended after the lookup above, so first() there is never this field itself. The list keeps
    // build order, and answers() reads its last entry.
    _fields[linkId].append(field);
    field->setOnChanged([this, linkId, field](const QString& text) {
        // Should writing to a sibling run that sibling's own handler, the flag makes the nested
        // call return at once, so one edit makes one pass over the group.
        if (_mirroring)
            return;
        _mirroring = true;
        for (const auto& other : _fields.value(linkId))
            if (other && other != field && other->text() != text)
                other->setText(text);
        _mirroring = false;
    });
    return field;
}

QWidget* NoteTemplateScreen::chipsOf(const NoteTemplateItem& item)
{
    // Stored before refreshChips() runs below, which looks the prompt up by linkId to learn its
    // type and label.
    _choiceItems.insert(item.linkId, item);
    auto* holder = new QWidget;
    auto* wrap = new ClinicalWrapLayout(holder, 8, 8);
    for (const QString& option : item.options) {
        auto* chip = new ClinicalChoiceChip(option, ClinicalIcon::none);
        chip->setObjectName(QStringLiteral("note-template-chip"));
        QObject::connect(chip, &QAbstractButton::clicked, this, [this, item, option] { tapChip(item, option); });
        wrap->addWidget(chip);
        _chips[item.linkId].append(chip);
    }
    auto* label = ShellWidgets::text(item.text, ShellWidgets::Role::label);
    auto* column = ShellWidgets::column({label, holder}, 8);
    column->setObjectName(QStringLiteral("note-template-choices-") + item.linkId);
    refreshChips(item.linkId);
    return column;
}

void NoteTemplateScreen::tapChip(const NoteTemplateItem& item, const QString& option)
{
    // A new multiChoice pick goes to the end of the list, which keeps the order picked: tapping A,
    // B, A, A leaves B, A.
    if (item.type == NoteTemplateFieldType::multiChoice) {
        QStringList& set = _pickedMany[item.linkId];
        if (set.contains(option))
            set.removeAll(option);
        else
            set.append(option);
    } else if (_picked.value(item.linkId) == option && _picked.contains(item.linkId)) {
        // Tapping the picked option again clears the answer. The condition also asks contains()
        // because value() gives an empty string for a missing key, which an option with empty text
        // would match.
        _picked.remove(item.linkId);
    } else {
        _picked.insert(item.linkId, option);
    }
    // The answer belongs to the linkId, whichever prompt of it was tapped last.
    _choiceItems.insert(item.linkId, item);
    refreshChips(item.linkId);
}

void NoteTemplateScreen::refreshChips(const QString& linkId)
{
    const NoteTemplateItem item = _choiceItems.value(linkId);
    for (const auto& chip : _chips.value(linkId)) {
        if (!chip)
            continue;
        // A chip is matched by its text alone, so chips with the same text under one linkId are
        // checked and cleared together.
        const QString option = chip->text();
        const bool selected = item.type == NoteTemplateFieldType::multiChoice
                                  ? _pickedMany.value(linkId).contains(option)
                                  : (_picked.contains(linkId) && _picked.value(linkId) == option);
        // A click may already have changed the checked state; this sets it to what the stored
        // answers say. setChecked() doesn't emit clicked, so tapChip() isn't entered again.
        chip->setChecked(selected);
        chip->setAccessibleName(item.text + QStringLiteral(", ") + option + (selected ? QStringLiteral(", selected") : QString()));
    }
}

// Text prompts go in even when blank and multiChoice prompts even with an empty list, but a choice
// prompt only once picked. Choice answers are inserted second, so if a text prompt shares the
// linkId they replace its text.
QMap<QString, NoteTemplate::Answer> NoteTemplateScreen::answers() const
{
    QMap<QString, NoteTemplate::Answer> out;
    for (auto it = _fields.constBegin(); it != _fields.constEnd(); ++it)
        if (!it.value().isEmpty() && it.value().last())
            out.insert(it.key(), it.value().last()->text());
    for (auto it = _choiceItems.constBegin(); it != _choiceItems.constEnd(); ++it) {
        if (it.value().type == NoteTemplateFieldType::multiChoice)
            out.insert(it.key(), _pickedMany.value(it.key()));
        else if (_picked.contains(it.key()))
            out.insert(it.key(), _picked.value(it.key()));
    }
    return out;
}

ClinicalTextField* NoteTemplateScreen::fieldFor(const QString& linkId) const
{
    const auto fields = _fields.value(linkId);
    // Null for an unknown linkId, and also once the field is destroyed, because the list holds
    // QPointers.
    return fields.isEmpty() ? nullptr : fields.last().data();
}

QList<ClinicalChoiceChip*> NoteTemplateScreen::chipsFor(const QString& linkId) const
{
    QList<ClinicalChoiceChip*> out;
    for (const auto& chip : _chips.value(linkId))
        if (chip)
            out.append(chip);
    return out;
}

void NoteTemplateScreen::pickDate(const QString& linkId)
{
    const QDate today = _today();
    // The range covers five full years back, this year and the first day of the next: a today in
    // 2030 gives 1 January 2025 to 1 January 2031.
    const QDate first(today.year() - 5, 1, 1);
    const QDate last(today.year() + 1, 1, 1);
    // The date may arrive after the page is gone, so the callback checks a QPointer before
    // touching a field.
    QPointer<NoteTemplateScreen> self(this);
    _pickDate(this, today, first, last, [self, linkId](QDate picked) {
        if (!self || !picked.isValid())
            return;
        // Day and month are padded to fit the field's DD/MM/YYYY hint, so 5 March 2030 is written
        // as 05/03/2030. It goes to the last field of the linkId, the one answers() reads.
        if (ClinicalTextField* field = self->fieldFor(linkId))
            field->setText(QStringLiteral("%1/%2/%3")
                               .arg(picked.day(), 2, 10, QLatin1Char('0'))
                               .arg(picked.month(), 2, 10, QLatin1Char('0'))
                               .arg(picked.year(), 4, 10, QLatin1Char('0')));
    });
}

void NoteTemplateScreen::pickWithCalendar(QWidget* context, QDate initial, QDate first, QDate last,
                                          std::function<void(QDate)> picked)
{
    auto* calendar = new QCalendarWidget;
    calendar->setObjectName(QStringLiteral("note-template-date-picker"));
    calendar->setDateRange(first, last);
    calendar->setSelectedDate(initial);
    calendar->setGridVisible(false);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::quiet);
    auto* choose = new ClinicalButton(QStringLiteral("Select"), ClinicalButtonVariant::primary);
    cancel->setOnPressed([cancel] {
        if (auto* nav = ClinicalNavigator::of(cancel))
            nav->popRouteOf(cancel, std::nullopt);
    });
    choose->setOnPressed([choose, calendar] {
        if (auto* nav = ClinicalNavigator::of(choose))
            nav->popRouteOf(choose, QVariant(calendar->selectedDate()));
    });
    // Enter or a double-click on a day goes through the Select button, so both ways of choosing
    // return the date by one path.
    QObject::connect(calendar, &QCalendarWidget::activated, choose, [choose] { choose->click(); });
    // A dismissed dialog brings no value; that and anything that isn't a valid date is dropped
    // without calling picked.
    showClinicalDialog(context, QStringLiteral("Select date"), ClinicalDialogKind::form, {cancel, choose}, QString(), calendar,
                       [picked](std::optional<QVariant> result) {
                           if (result && result->canConvert<QDate>() && result->toDate().isValid())
                               picked(result->toDate());
                       });
    calendar->setFocus();
}
