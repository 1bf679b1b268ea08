// Judges a settings file by the daemon's own rules without running anything:
// what `fsdaq --check-settings FILE` answers, so that a file is refused where
// it was written (a person's editor, the archive) and not on a mast.
#pragma once

#include <QString>
#include <QStringList>

namespace Settings
{
struct CheckResult
{
    bool bAccepted = false;
    // Why not, for a person: the loader's reason, then every unknown key.
    QStringList qstrlProblems;
};

CheckResult CheckSettingsFile(const QString& qstrPath);
} // namespace Settings
