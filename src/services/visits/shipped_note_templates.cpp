/*
 * Builds the templates that come with the program and hands them out as one shared, read-only
 * list. The small helpers turn literals into prompts and sections, build() assembles the templates
 * from them, and all() keeps the result for the life of the process. ids() and isShippedId() are
 * derived from that list, so a template added in build() is known everywhere at once.
 * NoteTemplateStore::all() appends these templates after the stored ones, leaving out each id that
 * a stored template already uses.
 */
#include "services/visits/shipped_note_templates.h"

namespace {

// The base of the other prompt helpers. It leaves options and unit empty, and the literals must
// end in a null character, because fromUtf16 is given no length.
NoteTemplateItem prompt(const char16_t* linkId, const char16_t* text, NoteTemplateFieldType type)
{
    NoteTemplateItem item;
    item.linkId = QString::fromUtf16(linkId);
    item.text = QString::fromUtf16(text);
    item.type = type;
    return item;
}
NoteTemplateItem text(const char16_t* linkId, const char16_t* label) { return prompt(linkId, label, NoteTemplateFieldType::text); }
NoteTemplateItem date(const char16_t* linkId, const char16_t* label) { return prompt(linkId, label, NoteTemplateFieldType::date); }
// The unit is display text that compose puts after the answer; the number itself is neither
// converted nor checked.
NoteTemplateItem quantity(const char16_t* linkId, const char16_t* label, const char16_t* unit)
{
    NoteTemplateItem item = prompt(linkId, label, NoteTemplateFieldType::quantity);
    item.unit = QString::fromUtf16(unit);
    return item;
}
// Gives a single choice, answered with one text. A prompt that takes several picks would need the
// type multiChoice, which no template here uses.
NoteTemplateItem oneOf(const char16_t* linkId, const char16_t* label, std::initializer_list<const char16_t*> options)
{
    NoteTemplateItem item = prompt(linkId, label, NoteTemplateFieldType::choice);
    for (const char16_t* option : options)
        item.options.append(QString::fromUtf16(option));
    return item;
}
// The key has to be one of NoteTemplate::soapKeys(): with any other key the section would vanish
// once a saved copy of the template was read back.
NoteTemplateSection section(const char16_t* key, std::initializer_list<NoteTemplateItem> items)
{
    return NoteTemplateSection{QString::fromUtf16(key), QList<NoteTemplateItem>(items)};
}

// The order of the blocks is the order in which the templates are listed. Each block has its own
// scope, so `t` starts fresh each time and is not touched after it has been moved into the list.
QList<NoteTemplate> build()
{
    QList<NoteTemplate> list;
    {
        NoteTemplate t;
        // The id ties a stored copy to its shipped template. If it were changed, a copy a clinic
        // has already saved would no longer replace this one, and both would be listed.
        t.id = QStringLiteral("opd-general");
        t.title = QStringLiteral("General OPD");
        // Has to be set by hand in each block, because the default is false and reading from JSON
        // never sets it.
        t.shipped = true;
        // Answers "Cough", "3 days" and "Sudden" for the first three prompts give the lines
        // "Presenting complaint: Cough", "Duration: 3 days" and "Onset: Sudden"; an unanswered
        // history adds no line.
        t.sections.append(section(u"subjective", {text(u"complaint", u"Presenting complaint"),
                                              text(u"duration", u"Duration"),
                                              oneOf(u"onset", u"Onset", {u"Sudden", u"Gradual"}),
                                              text(u"history", u"Relevant history")}));
        t.sections.append(section(u"objective", {text(u"general", u"General examination"),
                                              text(u"systemic", u"Systemic examination")}));
        t.sections.append(section(u"assessment", {text(u"working", u"Working diagnosis"),
                                              text(u"differential", u"Differential")}));
        // The linkIds are the keys under which answers are looked up, so a label can be reworded
        // freely, while a changed linkId loses answers given under the old one.
        t.sections.append(section(u"plan", {text(u"treatment", u"Treatment"),
                                              text(u"investigations", u"Investigations"),
                                              text(u"advice", u"Advice"),
                                              text(u"review", u"Review")}));
        list.append(std::move(t));
    }
    {
        NoteTemplate t;
        t.id = QStringLiteral("follow-up");
        t.title = QStringLiteral("Follow-up");
        t.shipped = true;
        // The options are stored as plain text and the chosen one goes into the note word for
        // word, so rewording an option changes what new notes say.
        t.sections.append(section(u"subjective", {oneOf(u"progress", u"Since last visit", {u"Improving", u"Unchanged", u"Worse", u"Resolved"}),
                                              text(u"compliance", u"Medication taken"),
                                              text(u"new", u"New complaints")}));
        t.sections.append(section(u"objective", {text(u"findings", u"Findings today")}));
        t.sections.append(section(u"assessment", {text(u"status", u"Assessment")}));
        // The key "review" appears in several templates with different labels. That causes no
        // clash, since compose handles one template with its own answers.
        t.sections.append(section(u"plan", {text(u"change", u"Change to treatment"),
                                              text(u"review", u"Next review")}));
        list.append(std::move(t));
    }
    {
        NoteTemplate t;
        t.id = QStringLiteral("procedure");
        t.title = QStringLiteral("Procedure note");
        t.shipped = true;
        // Consent is a choice between two options here, while the dental procedure template asks
        // for it as free text.
        t.sections.append(section(u"subjective", {text(u"indication", u"Indication"),
                                              oneOf(u"consent", u"Consent", {u"Written", u"Verbal"})}));
        // "findings" belongs to the objective section here, but to the assessment section in the
        // dental visit template; a linkId has no fixed meaning across templates.
        t.sections.append(section(u"objective", {text(u"procedure", u"Procedure performed"),
                                              text(u"site", u"Site"),
                                              text(u"anaesthesia", u"Anaesthesia"),
                                              text(u"findings", u"Findings")}));
        t.sections.append(section(u"assessment", {text(u"outcome", u"Outcome"),
                                              text(u"complications", u"Complications")}));
        t.sections.append(section(u"plan", {text(u"aftercare", u"Aftercare"),
                                              text(u"review", u"Review")}));
        list.append(std::move(t));
    }
    {
        NoteTemplate t;
        t.id = QStringLiteral("antenatal");
        t.title = QStringLiteral("Antenatal visit");
        t.shipped = true;
        // The only date prompt among the shipped templates. Its answer reaches compose as text and
        // is written as given, and nothing works out the gestation from it: that is a prompt of
        // its own, where "24" gives "Gestation: 24 weeks".
        t.sections.append(section(u"subjective", {date(u"lmp", u"LMP"),
                                              quantity(u"gestation", u"Gestation", u"weeks"),
                                              text(u"complaints", u"Complaints"),
                                              oneOf(u"movements", u"Fetal movements", {u"Present", u"Reduced", u"Not yet felt"})}));
        // Blood pressure is a text prompt, so a reading such as "120/80" is taken as typed and no
        // unit is added after it.
        t.sections.append(section(u"objective", {quantity(u"weight", u"Weight", u"kg"),
                                              text(u"bp", u"Blood pressure"),
                                              quantity(u"fundal", u"Fundal height", u"cm")}));
        // The prompt has the same key as its section. They do not collide, because compose looks
        // answers up by prompt key and files its result by section key in a separate map.
        t.sections.append(section(u"assessment", {text(u"assessment", u"Assessment")}));
        t.sections.append(section(u"plan", {text(u"investigations", u"Investigations"),
                                              text(u"supplements", u"Supplements"),
                                              text(u"review", u"Next visit")}));
        list.append(std::move(t));
    }
    {
        NoteTemplate t;
        t.id = QStringLiteral("paediatric-growth");
        t.title = QStringLiteral("Paediatric visit");
        t.shipped = true;
        t.sections.append(section(u"subjective", {text(u"complaint", u"Complaint"),
                                              text(u"feeding", u"Feeding"),
                                              oneOf(u"immunisation", u"Immunisation", {u"Up to date", u"Due", u"Delayed"})}));
        // Each measurement carries its unit, so "46" for the head gives "Head circumference: 46
        // cm". The user should therefore enter the number alone, or the unit would appear twice.
        t.sections.append(section(u"objective", {quantity(u"weight", u"Weight", u"kg"),
                                              quantity(u"height", u"Height", u"cm"),
                                              quantity(u"head", u"Head circumference", u"cm"),
                                              text(u"examination", u"Examination")}));
        t.sections.append(section(u"assessment", {text(u"assessment", u"Assessment")}));
        t.sections.append(section(u"plan", {text(u"treatment", u"Treatment"),
                                              text(u"advice", u"Advice to parent"),
                                              text(u"review", u"Review")}));
        list.append(std::move(t));
    }
    {
        NoteTemplate t;
        t.id = QStringLiteral("physio-assessment");
        t.title = QStringLiteral("Physiotherapy assessment");
        t.shipped = true;
        // This template is made of text prompts throughout, so range of motion and power are
        // recorded as typed, without units or fixed options.
        t.sections.append(section(u"subjective", {text(u"complaint", u"Complaint"),
                                              text(u"site", u"Site"),
                                              text(u"duration", u"Duration"),
                                              text(u"aggravating", u"Aggravating factors"),
                                              text(u"relieving", u"Relieving factors")}));
        t.sections.append(section(u"objective", {text(u"posture", u"Posture"),
                                              text(u"rom", u"Range of motion"),
                                              text(u"power", u"Power"),
                                              text(u"special", u"Special tests")}));
        t.sections.append(section(u"assessment", {text(u"assessment", u"Assessment"),
                                              text(u"goals", u"Goals")}));
        t.sections.append(section(u"plan", {text(u"treatment", u"Treatment given"),
                                              text(u"home", u"Home programme"),
                                              text(u"sessions", u"Sessions planned")}));
        list.append(std::move(t));
    }
    {
        NoteTemplate t;
        t.id = QStringLiteral("dental-visit");
        t.title = QStringLiteral("Dental visit");
        // The text must equal the wire text of NoteTemplateAvailability::dental exactly, since a
        // misspelt one would read as `all`. It makes isAvailableInGeneral() false; the templates
        // that leave it absent count as `all`, not as `general`.
        t.availabilityText = QStringLiteral("dental");
        t.shipped = true;
        t.sections.append(section(u"subjective", {text(u"reason", u"Reason for visit"),
                                              text(u"duration", u"Duration"),
                                              text(u"site", u"Site reported"),
                                              text(u"aggravating", u"Aggravating factors"),
                                              text(u"history", u"Relevant dental history")}));
        // The hyphen in "soft-tissue" has no special meaning; linkIds are compared as whole
        // strings.
        t.sections.append(section(u"objective", {text(u"extraoral", u"Extraoral examination"),
                                              text(u"intraoral", u"Intraoral examination"),
                                              text(u"teeth", u"Teeth examined"),
                                              text(u"soft-tissue", u"Soft tissue"),
                                              text(u"imaging", u"Imaging reviewed")}));
        t.sections.append(section(u"assessment", {text(u"findings", u"Findings recorded"),
                                              text(u"discussion", u"Discussed with patient")}));
        t.sections.append(section(u"plan", {text(u"treatment", u"Treatment carried out"),
                                              text(u"materials", u"Materials used"),
                                              text(u"advice", u"Advice given"),
                                              text(u"review", u"Review interval")}));
        list.append(std::move(t));
    }
    {
        NoteTemplate t;
        t.id = QStringLiteral("dental-procedure");
        t.title = QStringLiteral("Dental procedure");
        // Set here as well, because availability belongs to each template and is not inferred from
        // an id that begins with "dental".
        t.availabilityText = QStringLiteral("dental");
        t.shipped = true;
        t.sections.append(section(u"subjective", {text(u"consent", u"Consent confirmed"),
                                              text(u"concerns", u"Patient concerns")}));
        t.sections.append(section(u"objective", {text(u"tooth", u"Tooth or site treated"),
                                              text(u"anaesthetic", u"Anaesthetic"),
                                              text(u"isolation", u"Isolation")}));
        // A section with a single prompt still gets its label line by line: the note reads
        // "Intraoperative notes: " and then the answer, and the section is left out when that is
        // blank.
        t.sections.append(section(u"assessment", {text(u"intraop", u"Intraoperative notes")}));
        t.sections.append(section(u"plan", {text(u"completed", u"Procedure completed"),
                                              text(u"aftercare", u"Aftercare given"),
                                              text(u"next", u"Next step")}));
        list.append(std::move(t));
    }
    return list;
}

}  // namespace

const QList<NoteTemplate>& ShippedNoteTemplates::all()
{
    // Built on the first call and then shared. C++ runs the initialisation of a local static once
    // even when several threads arrive together, and the returned reference stays valid until the
    // program ends.
    static const QList<NoteTemplate> templates = build();
    return templates;
}

const QStringList& ShippedNoteTemplates::ids()
{
    static const QStringList list = [] {
        QStringList out;
        // Taken from all() so that the ids cannot drift from the templates, and in the same order.
        for (const NoteTemplate& t : all())
            out.append(t.id);
        return out;
    }();
    return list;
}

// Compares the exact id and says nothing about where a template came from: a stored copy saved
// under "follow-up" also gives true here, although its own `shipped` flag is false.
bool ShippedNoteTemplates::isShippedId(const QString& id) { return ids().contains(id); }
