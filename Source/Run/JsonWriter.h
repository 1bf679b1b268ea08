// JSON written a value at a time by RapidJSON's writer, for a document
// rewritten every few seconds: building Qt's JSON objects only to serialise
// them costs ten times the bytes they make. Values already held as Qt JSON
// are written through as they stand.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "IsoTime.h"

namespace Run
{
namespace Json
{
using Pretty = rapidjson::PrettyWriter<rapidjson::StringBuffer>;
using Compact = rapidjson::Writer<rapidjson::StringBuffer>;

// A number as Qt writes one: whole numbers without a fraction (a reader
// takes counts and sizes as integers), null for what is not finite.
template <class W> void Number(W& w, double d)
{
    const double k2To53 = 9007199254740992.0;
    if (!std::isfinite(d))
        w.Null();
    else if (std::fabs(d) < k2To53 && d == std::trunc(d))
        w.Int64(static_cast<int64_t>(d));
    else
        w.Double(d);
}

template <class W> void Text(W& w, const QString& qstr)
{
    // Most texts here are short and ASCII: copied as they are, without the
    // allocation of a conversion.
    char ascii[256];
    const int n = qstr.size();
    const QChar* p = qstr.constData();
    int i = 0;
    if (n <= static_cast<int>(sizeof ascii))
        for (; i < n && p[i].unicode() < 0x80; ++i)
            ascii[i] = static_cast<char>(p[i].unicode());
    if (i == n)
    {
        w.String(ascii, static_cast<rapidjson::SizeType>(n));
        return;
    }
    const QByteArray qb = qstr.toUtf8();
    w.String(qb.constData(), static_cast<rapidjson::SizeType>(qb.size()));
}

template <class W> void Texts(W& w, const QStringList& list)
{
    w.StartArray();
    for (const QString& qstr : list)
        Text(w, qstr);
    w.EndArray();
}

// A text, or null for a null one.
template <class W> void TextOrNull(W& w, const QString& qstr)
{
    if (qstr.isNull())
        w.Null();
    else
        Text(w, qstr);
}

// The millisecond `dMS` falls in as an ISO time (see IsoUtc); null when
// it is not a time.
template <class W> void Value(W& w, const QJsonValue& v);

// The millisecond `dMS` falls in as an ISO time (see IsoUtc).
template <class W> void Time(W& w, double dMS)
{
    char text[kIsoUtcChars + 1];
    if (dMS >= 0 && dMS < 1e15 && FormatIsoUtc(static_cast<qint64>(std::floor(dMS)), text))
        w.String(text, kIsoUtcChars);
    else
        Value(w, IsoUtc(dMS));
}

template <class W> void Value(W& w, const QJsonValue& v)
{
    switch (v.type())
    {
    case QJsonValue::Bool:
        w.Bool(v.toBool());
        return;
    case QJsonValue::Double:
        Number(w, v.toDouble());
        return;
    case QJsonValue::String:
        Text(w, v.toString());
        return;
    case QJsonValue::Array:
        w.StartArray();
        for (const QJsonValue& e : v.toArray())
            Value(w, e);
        w.EndArray();
        return;
    case QJsonValue::Object:
    {
        const QJsonObject o = v.toObject();
        w.StartObject();
        for (auto it = o.begin(); it != o.end(); ++it)
        {
            Text(w, it.key());
            Value(w, it.value());
        }
        w.EndObject();
        return;
    }
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    w.Null();
}

// A value as compact text, to be written again and again as it stands.
inline std::string CompactText(const QJsonValue& v)
{
    rapidjson::StringBuffer buffer;
    Compact w(buffer);
    Value(w, v);
    return std::string(buffer.GetString(), buffer.GetSize());
}

template <class W> void Raw(W& w, const std::string& str, rapidjson::Type type)
{
    w.RawValue(str.data(), str.size(), type);
}
} // namespace Json
} // namespace Run
