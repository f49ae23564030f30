#include "widgets/date_slash_validator.h"

#include "utils/date_slash_formatter.h"

QValidator::State DateSlashValidator::validate(QString& input, int& pos) const
{
    const auto formatted = DateSlashFormatter::formatEditUpdate({}, {input, pos});
    input = formatted.text;
    pos = formatted.cursor;
    // Every text is reduced to a form the field may show; whether it names a real
    // date is for the form's own validator to say.
    return Acceptable;
}
