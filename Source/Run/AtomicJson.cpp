#include "AtomicJson.h"

#include <QFile>
#include <QJsonDocument>

namespace Run
{
bool WriteJsonAtomically(const QString& qstrPath, const QJsonObject& obj, QString* pqstrWhy,
                         Platform::Durability durability)
{
    return Platform::ReplaceFileAtomically(
        qstrPath, QJsonDocument(obj).toJson(QJsonDocument::Indented), durability, pqstrWhy);
}

QJsonObject ReadJsonObject(const QString& qstrPath, QString* pqstrWhy)
{
    QFile file(qstrPath);
    if (!file.open(QIODevice::ReadOnly))
    {
        if (pqstrWhy)
            *pqstrWhy = file.errorString();
        return {};
    }
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.read(16 * 1024 * 1024), &err);
    if (!doc.isObject())
    {
        if (pqstrWhy)
            *pqstrWhy = err.error != QJsonParseError::NoError ? err.errorString()
                                                              : QStringLiteral("not a JSON object");
        return {};
    }
    return doc.object();
}
} // namespace Run
