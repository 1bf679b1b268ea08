#include "KnownKeys.h"

#include <algorithm>
#include <vector>

namespace Settings
{
namespace
{
// Letters to change, add or remove to turn one word into the other, case aside.
int EditDistance(const QString& a, const QString& b)
{
    const QString x = a.toLower(), y = b.toLower();
    std::vector<int> row(static_cast<size_t>(y.size()) + 1);
    for (int j = 0; j <= y.size(); ++j)
        row[static_cast<size_t>(j)] = j;
    for (int i = 1; i <= x.size(); ++i)
    {
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= y.size(); ++j)
        {
            const int above = row[static_cast<size_t>(j)];
            const int cost = x[i - 1] == y[j - 1] ? 0 : 1;
            row[static_cast<size_t>(j)] =
                std::min({above + 1, row[static_cast<size_t>(j) - 1] + 1, diagonal + cost});
            diagonal = above;
        }
    }
    return row[static_cast<size_t>(y.size())];
}
} // namespace

const QStringList& KnownKeys()
{
    static const QStringList keys = {
        "FS/Model",     "FS/Port",      "FS/UID",       "FS/AEMax",
        "FS/AEMin",     "FS/Depth",     "FS/MinSI",     "FS/SunMinElevation",
        "GPS/Port",     "GPS/Baud",     "GPS/OffsetMS", "GPS/CheckMinutes",
        "GPS/Latitude", "GPS/Longitude"};
    return keys;
}

namespace
{
// The words of a name written in camel case, lower-cased and sorted:
// "MinSunElevation" and "SunElevationMin" are "SunMinElevation" reordered.
QStringList Words(const QString& qstrName)
{
    QStringList words;
    QString word;
    for (const QChar c : qstrName)
    {
        if (c.isUpper() && !word.isEmpty() && !word.back().isUpper())
        {
            words << word.toLower();
            word.clear();
        }
        word += c;
    }
    if (!word.isEmpty())
        words << word.toLower();
    words.sort();
    return words;
}

// How far a name is from a known one: letters off, or 1 for a name the known
// one begins with (an abbreviation, "Lat", "SunMinElev") or whose words it
// holds in another order; large when neither.
int Distance(const QString& qstrName, const QString& knownName)
{
    // A name's own length decides how far off it may be and still be
    // meant: two letters in a long name, one in a short one.
    const int iAllowed = knownName.size() >= 8 ? 2 : 1;
    const int iLetters = EditDistance(qstrName, knownName);
    if (iLetters <= iAllowed)
        return iLetters;
    if (qstrName.size() >= 3 && knownName.startsWith(qstrName, Qt::CaseInsensitive))
        return 1;
    if (Words(qstrName) == Words(knownName))
        return 1;
    return 1 << 20;
}
} // namespace

QString NearestKnownKey(const QString& qstrKey)
{
    const QString qstrName = qstrKey.section('/', -1);
    const QString qstrGroup = qstrKey.contains('/') ? qstrKey.section('/', 0, 0) : QString();
    QString qstrBest;
    int iBest = 1 << 30;
    for (const QString& known : KnownKeys())
    {
        const QString knownName = known.section('/', -1);
        const int iName = Distance(qstrName, knownName);
        if (iName >= (1 << 20))
            continue;
        // The right section outranks the right spelling elsewhere.
        const int iScore = iName * 2 + (known.section('/', 0, 0) == qstrGroup ? 0 : 1);
        if (iScore < iBest)
        {
            iBest = iScore;
            qstrBest = known;
        }
    }
    return qstrBest;
}

QVector<UnknownKey> FindUnknownKeys(QSettings& s)
{
    QVector<UnknownKey> vecUnknown;
    const QStringList& known = KnownKeys();
    for (const QString& qstrKey : s.allKeys())
    {
        if (known.contains(qstrKey))
            continue;
        // QSettings files top-level keys under "General".
        const QString qstrShown =
            qstrKey.contains('/') ? qstrKey : QStringLiteral("[General] ") + qstrKey;
        vecUnknown.push_back({qstrShown, NearestKnownKey(qstrKey)});
    }
    return vecUnknown;
}

QString DescribeUnknownKeys(const QVector<UnknownKey>& vecKeys)
{
    QStringList parts;
    for (const UnknownKey& k : vecKeys)
        parts << (k.qstrNearest.isEmpty()
                      ? QString("unknown key %1").arg(k.qstrKey)
                      : QString("unknown key %1 (did you mean %2?)").arg(k.qstrKey, k.qstrNearest));
    return parts.join("; ");
}
} // namespace Settings
