/*
 * Formats epoch milliseconds as fixed-width UTC text with integer arithmetic. IsoUtc() rejects
 * what is not a usable time, tries FormatIsoUtc(), and falls back on Qt for years that function
 * refuses.
 */
#include "IsoTime.h"

#include <QDateTime>

#include <cmath>

namespace Run
{
namespace
{
void Digits(char* p, int iValue, int iCount)
{
    // Fills from the last digit backwards, so short values get leading zeros: 7 in three places
    // gives "007".
    for (int i = iCount - 1; i >= 0; --i, iValue /= 10)
        p[i] = static_cast<char>('0' + iValue % 10);
}
} // namespace

bool FormatIsoUtc(qint64 llMS, char* pszOut)
{
    const qint64 kYear10000MS = 253402300800000LL;
    if (llMS < 0 || llMS >= kYear10000MS)
        return false;
    const qint64 llDays = llMS / 86400000;
    const int iMsOfDay = static_cast<int>(llMS % 86400000);
    // The proleptic Gregorian date of a day count (H. Hinnant's
    // civil_from_days): eras of 400 years, years starting on March 1st.
    const qint64 z = llDays + 719468;
    const qint64 era = z / 146097;
    // For day 0, z is 719468: era 4, doe 135080, yoe 369, doy 306 and mp 10. That is day 1 of
    // month 1, and January belongs to the next calendar year: 369 + 1600 + 1 = 1970.
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    const int iDay = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int iMonth = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int iYear = static_cast<int>(yoe + era * 400 + (iMonth <= 2 ? 1 : 0));
    char* p = pszOut;
    Digits(p, iYear, 4);
    p[4] = '-';
    Digits(p + 5, iMonth, 2);
    p[7] = '-';
    Digits(p + 8, iDay, 2);
    p[10] = 'T';
    Digits(p + 11, iMsOfDay / 3600000, 2);
    p[13] = ':';
    Digits(p + 14, iMsOfDay / 60000 % 60, 2);
    p[16] = ':';
    Digits(p + 17, iMsOfDay / 1000 % 60, 2);
    p[19] = '.';
    Digits(p + 20, iMsOfDay % 1000, 3);
    p[23] = 'Z';
    p[24] = '\0';
    return true;
}

QJsonValue IsoUtc(double dMS)
{
    // The bound also keeps the cast to qint64 below in range.
    if (!std::isfinite(dMS) || std::fabs(dMS) > 1e15)
        return QJsonValue();
    // The millisecond the time falls in (record times carry microseconds).
    const qint64 llMS = static_cast<qint64>(std::floor(dMS));
    char text[kIsoUtcChars + 1];
    if (FormatIsoUtc(llMS, text))
        return QString::fromLatin1(text, kIsoUtcChars);
    return QDateTime::fromMSecsSinceEpoch(llMS, Qt::UTC).toString(Qt::ISODateWithMs);
}
} // namespace Run
