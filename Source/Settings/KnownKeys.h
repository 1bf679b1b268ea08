// The keys a settings file may hold, and the ones it holds that nothing reads.
// A misspelled optional key would otherwise fall back to its default without
// a word (CheckMinute=1 leaves the checks at 10 minutes).
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVector>

namespace Settings
{
struct UnknownKey
{
    QString qstrKey;     // as the file has it: "GPS/OffsetMs"
    QString qstrNearest; // the known key it most likely means, or empty
};

// Every key the loader reads, "Section/Name".
const QStringList& KnownKeys();

// The file's keys that are not known, in the file's order of sections.
QVector<UnknownKey> FindUnknownKeys(QSettings& s);

// The known key a person most likely meant by `qstrKey` (the same name in
// another section, another case, or a letter or two off), or empty.
QString NearestKnownKey(const QString& qstrKey);

// One line for a person: "unknown key GPS/OffsetMs (did you mean
// GPS/OffsetMS?)", several joined by "; ".
QString DescribeUnknownKeys(const QVector<UnknownKey>& vecKeys);
} // namespace Settings
