/*
 * Converts between JSON objects and files, leaving the file access and its failure reasons to the
 * Platform helpers and adding only the parsing reasons.
 */
#include "AtomicJson.h"

#include <QJsonDocument>

#include "../Platform/RegularFile.h"

namespace Run
{
bool WriteJsonAtomically(const QString& qstrPath, const QJsonObject& obj, QString* pqstrWhy,
                         Platform::Durability durability)
{
    return Platform::ReplaceFileAtomically(
        qstrPath, QJsonDocument(obj).toJson(QJsonDocument::Indented), durability, pqstrWhy);
}

QJsonObject ReadJsonObject(const QString& qstrPath, QString* pqstrWhy, qint64 llMaxBytes)
{
    QByteArray qbContent;
    if (!Platform::ReadRegularFile(qstrPath, llMaxBytes, &qbContent, pqstrWhy))
        return {};
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(qbContent, &err);
    if (!doc.isObject())
    {
        // Valid JSON can still fail here: "[1]" parses without an error but is an array, so the
        // parser has no reason to give.
        if (pqstrWhy)
            *pqstrWhy = err.error != QJsonParseError::NoError ? err.errorString()
                                                              : QStringLiteral("not a JSON object");
        return {};
    }
    return doc.object();
}
} // namespace Run
