/*
 * Builds the guided tutorial's chapters once, on first use, and serves the same read-only list to
 * every caller. Each chapter is written out in build() as literals in both languages; step() turns
 * a step's texts and taps into a TutorialStep, and tap() pairs a label with its Hindi reading. The
 * route sentence of a step is not written by hand: joinPath() derives it from the taps, so editing
 * a tap changes both the English and the Hindi route.
 */
#include "services/content/tutorial_content.h"

namespace {

using K = TutorialTapKind;

// The Hindi label stays equal to the English one except for the two phrases below, which describe
// a row. So tap("Save bill", K::control) yields "Save bill" in both languages, and a Hindi route
// still names it in English. The kind is stored as given and alters neither the labels nor the
// route.
TutorialTap tap(const char* label, K kind)
{
    // Some labels hold characters outside ASCII, such as the curly apostrophe in "Today’s
    // appointments" and the dash in "Arrived — give a number"; read as Latin-1 they would be
    // garbled.
    const QString en = QString::fromUtf8(label);
    QString hi = en;
    // The match is exact, including case. A tap written as "The patient row" would miss it and
    // leave English words in the Hindi route, so a rewording has to be made here and in build()
    // together.
    if (en == QLatin1String("the patient row"))
        hi = QStringLiteral("मरीज़ की पंक्ति");
    else if (en == QLatin1String("the saved prescription row"))
        hi = QStringLiteral("सेव किया हुआ prescription वाला row");
    return TutorialTap{en, hi, kind};
}

// The separator stands only between labels: five taps give four of them, one tap gives the bare
// label, and an empty list gives an empty string. Taps are joined in list order, so the list has
// to follow the order in which the user makes them.
QString joinPath(const QList<TutorialTap>& taps, bool hindi)
{
    QStringList labels;
    for (const TutorialTap& t : taps)
        labels.append(hindi ? t.hindiLabel : t.label);
    return labels.join(QStringLiteral(" › "));
}

// The texts come as English title, Hindi title, English body, Hindi body, which differs from the
// member order of TutorialStep. All four are const char*, so swapping two of them still compiles
// and shows up only as text in the wrong language or place.
TutorialStep step(const char* title, const char* hindiTitle, const char* body, const char* hindiBody, QList<TutorialTap> taps)
{
    TutorialStep s;
    s.title = QString::fromUtf8(title);
    s.hindiTitle = QString::fromUtf8(hindiTitle);
    s.body = QString::fromUtf8(body);
    s.hindiBody = QString::fromUtf8(hindiBody);
    // The parameter has been moved from after this, so the two route lines read s.taps instead and
    // have to come after this assignment; before it they would join an empty list.
    s.taps = std::move(taps);
    // English puts the verb first and Hindi puts it last, hence a prefix here and a suffix on the
    // next line. The taps "Search" and "Search the clinic" give "Go to Search › Search the
    // clinic." and "Search › Search the clinic पर जाइए।". The fixed words are added even when
    // there are no taps.
    s.path = QStringLiteral("Go to ") + joinPath(s.taps, false) + QLatin1Char('.');
    s.hindiPath = joinPath(s.taps, true) + QStringLiteral(" पर जाइए।");
    return s;
}

// A long body is made of adjacent string literals that the compiler joins without adding anything,
// so each fragment but the last has to end with its own space or two words run together. App
// behaviour quoted in the texts, such as limits and defaults, is plain wording tied to no constant
// here, so a change in the app has to be carried into both languages by hand.
QList<TutorialChapter> build()
{
    // Append order is reading order, since chapters() returns the list as built; a new chapter
    // goes in at its place in the day.
    QList<TutorialChapter> c;
    // The braces fill TutorialChapter by position: id, English title and subtitle, Hindi title and
    // subtitle, tone, steps. The first five are all QString, so the compiler does not catch a
    // swapped pair. Unlike step(), which alternates the languages, this list keeps each language's
    // pair together.
    c.append({QStringLiteral("opening"), QStringLiteral("The clinic opens"), QStringLiteral("One morning of setup pays for every morning after."),
              QStringLiteral("क्लिनिक खुलता है"), QStringLiteral("एक सुबह की तैयारी, हर सुबह का आराम।"), TutorialTone::neutral,
              {step("Tell the app who you are", "ऐप को बताइए कि आप कौन हैं",
                    "The doctor profile's names, registration number and WhatsApp number stand on every prescription, bill and "
                    "certificate. With an incomplete profile some documents will not print. Only administrator devices can change it.",
                    "डॉक्टर प्रोफ़ाइल के नाम, पंजीकरण संख्या और WhatsApp नंबर हर पर्चे, बिल और प्रमाणपत्र पर छपते हैं। अधूरी प्रोफ़ाइल "
                    "से कुछ दस्तावेज़ नहीं छपेंगे। इसे केवल administrator डिवाइस बदल सकते हैं।",
                    {tap("Clinic home", K::place), tap("Doctor profile", K::control), tap("Doctor name (English)", K::entry),
                     tap("Clinic name (English)", K::entry), tap("Save profile", K::control)})}});
    // Only the descriptive label changes language in a Hindi route. The step on booking the next
    // visit yields "Patients › मरीज़ की पंक्ति › New appointment › In 1 month › Booked time पर
    // जाइए।", with the other four labels unchanged.
    c.append({QStringLiteral("queue"), QStringLiteral("The morning queue"),
              QStringLiteral("Every patient in order, every wait visible, nobody lost."), QStringLiteral("सुबह की क़तार"),
              QStringLiteral("हर मरीज़ क्रम में, हर इंतज़ार दिखता हुआ, कोई खोया नहीं।"), TutorialTone::warning,
              {step("Register a patient in under a minute", "मिनट भर में मरीज़ का पंजीकरण",
                    "One lasting record per person — name, mobile, age and an optional photo. Every visit, bill, prescription and "
                    "message hangs from it, and duplicates of one identity are merged.",
                    "हर व्यक्ति का एक स्थायी रिकॉर्ड — नाम, मोबाइल, उम्र और चाहें तो फ़ोटो। हर विज़िट, बिल, पर्चा और संदेश इसी से जुड़ता "
                    "है, और एक ही पहचान के दोहराव मिला दिए जाते हैं।",
                    {tap("Register patient", K::control), tap("Patient name", K::entry), tap("Mobile number", K::entry),
                     tap("Save patient", K::control)}),
               step("Run the day from today's list", "आज की सूची से पूरा दिन चलाइए",
                    "Each visit shows its state by colour. Messages, outcomes, the note and the record are reached from the visit's "
                    "row, and the count on the home screen opens the list.",
                    "हर विज़िट अपनी स्थिति रंग से दिखाती है। संदेश, नतीजे, नोट और रिकॉर्ड विज़िट की पंक्ति से खुलते हैं, और होम स्क्रीन "
                    "की गिनती सूची खोलती है।",
                    {tap("IN TODAY'S LIST", K::control), tap("Today’s appointments", K::place), tap("Record outcome", K::control),
                     tap("Seen and done", K::control)}),
               step("Book the next visit before they leave", "जाने से पहले अगली विज़िट तय कीजिए",
                    "Reminders, recalls and tokens all need a booked visit. A Sunday moves back to the Saturday, and cancelling the "
                    "time picker books the date without a time.",
                    "रिमाइंडर, रिकॉल और टोकन — सबके लिए बुक की हुई विज़िट चाहिए। रविवार शनिवार पर आ जाता है, और समय चुनना रद्द करने "
                    "पर तारीख़ बिना समय के बुक होती है।",
                    {tap("Patients", K::place), tap("the patient row", K::control), tap("New appointment", K::control),
                     tap("In 1 month", K::control), tap("Booked time", K::entry)}),
               step("Give the waiting room a number to trust", "प्रतीक्षालय को भरोसे का अंक दीजिए",
                    "Each visit takes an OPD token. The full-screen waiting-room display shows the token being served.",
                    "हर विज़िट को OPD टोकन मिलता है। पूरी स्क्रीन वाला प्रतीक्षालय डिस्प्ले अभी चल रहा टोकन दिखाता है।",
                    {tap("Queue", K::place), tap("Arrived — give a number", K::control), tap("Call the next patient", K::control),
                     tap("Show the waiting-room display", K::control), tap("Now serving", K::place)}),
               step("Remind, reschedule, repeat", "याद दिलाइए, तारीख़ बदलिए",
                    "Tomorrow's visits get reminders and a closed day gets reschedule notices. Both show who receives what before "
                    "anything is sent.",
                    "कल की विज़िट को रिमाइंडर और बंद दिन को तारीख़ बदलने की सूचना जाती है। कुछ भी भेजने से पहले दोनों दिखाते हैं कि किसे "
                    "क्या मिलेगा।",
                    {tap("Patient communication", K::control), tap("Appointment reminders", K::place), tap("Open workflow", K::control),
                     tap("Send reminder", K::control)})}});
    // The info tone is shared with the prescription and closing chapters, so a tone cannot
    // identify a chapter; the id can, being different for each of the eight. In the signing step
    // "Save note" is listed before "Sign note", and the route shows them in that order.
    c.append({QStringLiteral("consult"), QStringLiteral("The consultation"),
              QStringLiteral("The whole patient on one screen, the note in your words."), QStringLiteral("परामर्श"),
              QStringLiteral("पूरा मरीज़ एक स्क्रीन पर, नोट आपके अपने शब्दों में।"), TutorialTone::info,
              {step("Open the record, see the story", "रिकॉर्ड खोलिए, कहानी सामने",
                    "The patient screen, in the patient's own colour, leads with the timeline, newest first, with the problem list "
                    "beside it.",
                    "मरीज़ की स्क्रीन, मरीज़ के अपने रंग में, सबसे नई पहले वाली टाइमलाइन से शुरू होती है और बगल में समस्या-सूची रहती है।",
                    {tap("Patients", K::control), tap("Search patients", K::entry), tap("the patient row", K::control),
                     tap("Timeline", K::control)}),
               step("Write the note the way you think", "नोट वैसे लिखिए जैसे आप सोचते हैं",
                    "The SOAP note comes with note templates and key phrases that expand as you type. A follow-up starts from the "
                    "last signed visit.",
                    "SOAP नोट में नोट टेम्पलेट और टाइप करते ही फैलने वाले key phrases मिलते हैं। फ़ॉलो-अप पिछली हस्ताक्षरित विज़िट से "
                    "शुरू होता है।",
                    {tap("IN TODAY'S LIST", K::control), tap("Today’s appointments", K::place), tap("Write note", K::control),
                     tap("Subjective", K::entry), tap("Save note", K::control)}),
               step("Sign the note, and correct it with an addendum", "नोट पर हस्ताक्षर कीजिए, सुधार addendum से",
                    "Signing is final and locks the four SOAP boxes; corrections are added as addenda. Signing needs the doctor's "
                    "name and council registration number from Settings.",
                    "हस्ताक्षर अंतिम है और चारों SOAP बॉक्स बंद कर देता है; सुधार addendum के रूप में जुड़ते हैं। हस्ताक्षर के लिए "
                    "Settings में डॉक्टर का नाम और काउंसिल पंजीकरण संख्या चाहिए।",
                    {tap("Visit note", K::place), tap("Save note", K::control), tap("Sign note", K::control),
                     tap("Add an addendum", K::control)}),
               step("Send them home with it in writing", "लिखा हुआ साथ लेकर जाने दीजिए",
                    "The after-visit summary is available once the note is signed. It prints Assessment and Plan by default, and "
                    "Subjective and Objective only when chosen.",
                    "नोट पर हस्ताक्षर होते ही विज़िट के बाद का सारांश मिलता है। यह पहले से Assessment और Plan छापता है, और Subjective "
                    "व Objective तभी जब आप चुनें।",
                    {tap("Visit note", K::place), tap("After-visit summary", K::control), tap("Share", K::control)}),
               step("File what the patient hands you", "मरीज़ जो थमाए, उसे सहेजिए",
                    "Reports, referrals and photos are filed per patient under the visit date, encrypted. The camera screen dims to "
                    "avoid glare.",
                    "रिपोर्ट, रेफ़रल और फ़ोटो हर मरीज़ के नाम विज़िट की तारीख़ के नीचे एन्क्रिप्ट होकर सहेजे जाते हैं। चमक से बचने के लिए "
                    "कैमरा स्क्रीन धीमी हो जाती है।",
                    {tap("Patients", K::control), tap("the patient row", K::control), tap("Add document", K::control),
                     tap("Take document photo", K::control)})}});
    // The label "the saved prescription row" occurs only in this chapter's last step, whose Hindi
    // route becomes "Prescriptions › सेव किया हुआ prescription वाला row › Prescription preview ›
    // Print / PDF › Share पर जाइए।". The slash in "Print / PDF" belongs to the label and adds no
    // stop.
    c.append({QStringLiteral("prescription"), QStringLiteral("The prescription"),
              QStringLiteral("From diagnosis to a shareable Rx in three taps."), QStringLiteral("पर्चा"),
              QStringLiteral("निदान से भेजने लायक़ पर्चे तक, तीन छुअन में।"), TutorialTone::info,
              {step("Compose from a catalogue that knows India", "भारत को जानने वाले कैटलॉग से लिखिए",
                    "Three typed letters search the offline drug catalogue by brand or composition. Each medicine row keeps its own "
                    "dosage and duration.",
                    "तीन अक्षर टाइप करते ही ऑफ़लाइन दवा कैटलॉग ब्रांड या संरचना से खोजता है। हर दवा की पंक्ति की अपनी खुराक और अवधि "
                    "रहती है।",
                    {tap("New prescription", K::control), tap("Digital prescription", K::place), tap("Medicine name", K::entry),
                     tap("Dosage", K::entry), tap("Save prescription", K::control)}),
               step("Repeat what worked", "जो कारगर था, दोहराइए",
                    "Favourites keep a whole prescription under a name. Repeat brings back the patient's last prescription to be "
                    "checked against today.",
                    "पसंदीदा पूरा पर्चा एक नाम से रखते हैं। दोहराना मरीज़ का पिछला पर्चा वापस लाता है ताकि आज के हिसाब से जाँचा जा सके।",
                    {tap("New prescription", K::control), tap("Start from a previous prescription", K::place),
                     tap("Repeat it", K::control), tap("Save prescription", K::control)}),
               step("Print it, share it, keep it", "छापिए, भेजिए, सहेजिए",
                    "The prescription PDF carries the clinic letterhead, renders Devanagari offline, is filed under the visit and "
                    "can be shared.",
                    "पर्चे का PDF क्लिनिक का लेटरहेड लिए होता है, देवनागरी ऑफ़लाइन छापता है, विज़िट के नीचे सहेजा जाता है और भेजा जा "
                    "सकता है।",
                    {tap("Prescriptions", K::place), tap("the saved prescription row", K::control),
                     tap("Prescription preview", K::place), tap("Print / PDF", K::control), tap("Share", K::control)})}});
    // Both steps spell out "Patients" and the patient row, because a route is built from its own
    // step's taps alone and does not continue the previous one. A renamed screen label therefore
    // has to be changed in each step that lists it.
    c.append({QStringLiteral("money"), QStringLiteral("The money"),
              QStringLiteral("Every rupee accounted for, and a little ceremony when it lands."), QStringLiteral("पैसा"),
              QStringLiteral("पाई-पाई का हिसाब, और आते ही छोटा-सा उत्सव।"), TutorialTone::success,
              {step("Raise the bill beside the visit", "मुलाक़ात के साथ ही बिल बनाइए",
                    "Service lines, a running total, cash or UPI, paid or pending. Saving a paid bill plays the day's one celebration.",
                    "सेवाओं की पंक्तियाँ, चलता जोड़, नकद या UPI, भुगतान हुआ या बाक़ी। भुगतान वाला बिल सहेजते ही दिन का एक उत्सव होता है।",
                    {tap("Patients", K::place), tap("the patient row", K::control), tap("Generate bill", K::control),
                     tap("Paid", K::control), tap("Save bill", K::control)}),
               step("Settle and print later", "बाद में चुकता कीजिए, बाद में छापिए",
                    "Billing history filters by status, marks a pending bill paid as a sealed change, and reprints any bill.",
                    "बिलिंग इतिहास स्थिति से छाँटता है, बाक़ी बिल को सील किए बदलाव के रूप में चुकता करता है, और कोई भी बिल दोबारा छापता है।",
                    {tap("Patients", K::place), tap("the patient row", K::control), tap("View bills", K::control),
                     tap("Billing history", K::place), tap("Pending", K::control)})}});
    // The one chapter with the recall tone. Its first body also names violet as recall's colour,
    // in both languages, and that wording does not follow the tone value: choosing another tone
    // here would leave the text behind.
    c.append({QStringLiteral("promises"), QStringLiteral("The promises"),
              QStringLiteral("Recalls, birthdays, reviews — the clinic that remembers, grows."), QStringLiteral("वादे"),
              QStringLiteral("रिकॉल, जन्मदिन, समीक्षाएँ — जो क्लिनिक याद रखता है, वही बढ़ता है।"), TutorialTone::recall,
              {step("Recall the patients who are owed a visit", "जिनकी मुलाक़ात बाक़ी है, उन्हें बुलाइए",
                    "Recall rules keep a due list of patients to call, in recall's own violet. Rules select and staff send: nothing "
                    "sends by itself.",
                    "रिकॉल नियम बुलाए जाने वाले मरीज़ों की सूची रखते हैं, रिकॉल के अपने बैंगनी रंग में। नियम चुनते हैं और स्टाफ़ भेजता है: "
                    "अपने-आप कुछ नहीं जाता।",
                    {tap("Patient communication", K::control), tap("Who is due", K::place), tap("Switch on", K::control),
                     tap("Patient recall", K::place), tap("Open WhatsApp", K::control)}),
               step("When a patient says stop, record it", "मरीज़ मना करे, तो दर्ज कीजिए",
                    "A recorded stop makes every send skip that phone number. It can be undone from the same place.",
                    "दर्ज की गई मनाही से हर भेजना उस फ़ोन नंबर को छोड़ देता है। इसे उसी जगह से वापस लिया जा सकता है।",
                    {tap("Patients", K::place), tap("the patient row", K::control), tap("Messaging preference", K::control),
                     tap("Stop messaging", K::control)})}});
    // "Take your clinic with you" serves both as a step title and as a tap label, and the two are
    // handled differently. The title has its own Hindi text, while the tap keeps its English
    // words, so the Hindi route reads "Settings › Take your clinic with you › Export my clinic पर
    // जाइए।".
    c.append({QStringLiteral("records"), QStringLiteral("The records room"), QStringLiteral("Find anything, import everything, let nothing rot."),
              QStringLiteral("रिकॉर्ड-कक्ष"), QStringLiteral("कुछ भी खोजिए, सब कुछ लाइए, कुछ भी सड़ने न पाए।"), TutorialTone::neutral,
              {step("Search like it is one drawer", "ऐसे खोजिए जैसे एक ही दराज़ हो",
                    "One search box covers patients, visits, notes, bills and documents, ranked as you type.",
                    "एक ही खोज-बॉक्स मरीज़, विज़िट, नोट, बिल और दस्तावेज़ — सब पर चलता है, टाइप करते ही क्रम से।",
                    {tap("Search", K::control), tap("Search the clinic", K::entry)}),
               step("Bring your old patient list with you", "पुरानी मरीज़-सूची साथ लाइए",
                    "The CSV import repairs what it can prove and sets the rest aside. It shows both before writing, and commits all "
                    "or nothing.",
                    "CSV आयात जो साबित कर सके वह सुधारता है और बाक़ी अलग रखता है। लिखने से पहले दोनों दिखाता है, और सब कुछ या कुछ भी "
                    "नहीं सहेजता है।",
                    {tap("Patients", K::place), tap("Import CSV", K::control), tap("Stage data", K::control),
                     tap("Import patients", K::control)}),
               step("Take your clinic with you", "क्लिनिक अपने साथ ले जाइए",
                    "The export writes every record to plain files. It is not encrypted and needs the same care as paper records.",
                    "निर्यात हर रिकॉर्ड को सादी फ़ाइलों में लिखता है। यह एन्क्रिप्ट नहीं होता, इसलिए काग़ज़ी रिकॉर्ड जैसी ही सावधानी चाहिए।",
                    {tap("Settings", K::place), tap("Take your clinic with you", K::control), tap("Export my clinic", K::control)})}});
    // The bodies here state conditions the user acts on, such as the minimum passphrase length and
    // what a restore replaces. That length is spelled out as a word in each language, "twelve" and
    // "बारह", so a search for the digits will not find it.
    c.append({QStringLiteral("closing"), QStringLiteral("The clinic sleeps"),
              QStringLiteral("Backed up, synced, encrypted — with no monthly bill attached."), QStringLiteral("क्लिनिक सोता है"),
              QStringLiteral("बैकअप, सिंक, एन्क्रिप्शन — और महीने का कोई बिल नहीं।"), TutorialTone::info,
              {step("Back up to your own Drive", "बैकअप अपनी ही Drive पर",
                    "Backups go to the clinic's own Google account, encrypted before they leave the device.",
                    "बैकअप क्लिनिक के अपने Google खाते में जाते हैं, डिवाइस छोड़ने से पहले एन्क्रिप्ट होकर।",
                    {tap("Settings", K::place), tap("Backup and sync", K::place), tap("Connect Google Drive", K::control)}),
               step("Back it up to a file you hold in your hand", "बैकअप ऐसी फ़ाइल में लीजिए जो आपके हाथ में हो",
                    "A file backup needs a passphrase of at least twelve characters without spaces and your presence. The "
                    "passphrase is stored nowhere, so write it down first.",
                    "फ़ाइल बैकअप के लिए बिना स्पेस के कम से कम बारह अक्षरों का पासफ़्रेज़ और आपकी मौजूदगी चाहिए। पासफ़्रेज़ कहीं नहीं "
                    "रखा जाता, इसलिए पहले उसे लिख लीजिए।",
                    {tap("Settings", K::place), tap("Back up this clinic to a file", K::control), tap("Backup passphrase", K::entry),
                     tap("Continue", K::control)}),
               step("Restoring replaces this clinic — read that twice", "Restore इस क्लिनिक की जगह ले लेता है — दो बार पढ़िए",
                    "Restore replaces every record on the device and keeps the current clinic aside as a file; the app restarts. "
                    "Check a backup before relying on it.",
                    "Restore डिवाइस का हर रिकॉर्ड बदल देता है और मौजूदा क्लिनिक को फ़ाइल के रूप में अलग रखता है; ऐप फिर से शुरू होता "
                    "है। भरोसा करने से पहले बैकअप जाँच लीजिए।",
                    {tap("Settings", K::place), tap("Check a backup file", K::control),
                     tap("Restore this clinic from a file", K::control)}),
               step("Come back here any time", "यहाँ कभी भी लौटिए",
                    "The guide always stays in Settings, for new staff and for any chapter that needs a refresher.",
                    "यह गाइड हमेशा Settings में रहती है — नए स्टाफ़ के लिए और किसी भी अध्याय को दोहराने के लिए।",
                    {tap("Settings", K::place), tap("Replay tutorial", K::control)})}});
    return c;
}

}  // namespace

// Callers may keep the reference, or references to chapters and steps inside it, while the program
// runs: the list is const and is not rebuilt. Switching language needs no reload, since each step
// already carries both languages.
const QList<TutorialChapter>& TutorialContent::chapters()
{
    // A function-local static is initialised once, on the first call, and other threads arriving
    // meanwhile wait for it, so build() runs a single time. As a namespace-level variable it would
    // depend on the order of static setup across files and add its work to every start.
    static const QList<TutorialChapter> all = build();
    return all;
}
