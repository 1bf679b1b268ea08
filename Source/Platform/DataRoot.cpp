/*
 * Looks the variable up on every call and joins paths by plain concatenation.
 */
#include "DataRoot.h"

#include <QtGlobal>

namespace Platform
{
QString DataRoot()
{
    const QString root = qEnvironmentVariable("FSDAQ_ROOT");
    return root.isEmpty() ? QStringLiteral("/home/data") : root;
}

QString DataPath(const QString& under)
{
    return DataRoot() + under;
}
} // namespace Platform
