/*
 * Runs two fixed gpio commands through one helper, which turns each shell result into a reason
 * text that callers log and return, empty meaning success.
 */
#include "GpioPin.h"

#include <QDebug>

#include "Shell.h"

namespace Platform
{
namespace
{
QString Run(const char* pszCommand)
{
    const QString qstrWhy = DescribeShellFailure(pszCommand, RunShellCommand(pszCommand));
    // Written after the command has returned, so a command that hangs leaves no line.
    qDebug().noquote() << QStringLiteral("system(%1)").arg(QLatin1String(pszCommand));
    return qstrWhy;
}
} // namespace

QString MakeGpioPinOutput()
{
    const QString qstrWhy = Run("gpio mode 4 out");
    if (!qstrWhy.isEmpty())
        qDebug().noquote() << "GPIO 4 not made an output:" << qstrWhy;
    return qstrWhy;
}

QString RaiseGpioPin()
{
    const QString qstrWhy = Run("gpio write 4 1");
    if (!qstrWhy.isEmpty())
        qDebug().noquote() << "GPIO 4 not raised:" << qstrWhy;
    return qstrWhy;
}
} // namespace Platform
