#include "AtomicJson.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace Run
{
bool WriteJsonAtomically(const QString& qstrPath, const QJsonObject& obj, QString* pqstrWhy)
{
    QDir().mkpath(QFileInfo(qstrPath).absolutePath());
    QSaveFile file(qstrPath); // writes a temp file beside the target, renames on commit
    if (!file.open(QIODevice::WriteOnly))
    {
        if (pqstrWhy)
            *pqstrWhy = file.errorString();
        return false;
    }
    const QByteArray qbJson = QJsonDocument(obj).toJson(QJsonDocument::Indented);
    if (file.write(qbJson) != qbJson.size() || !file.commit())
    {
        if (pqstrWhy)
            *pqstrWhy = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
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
