// Whether the capture may take shots now by the sun (FS/SunMinElevation),
// and until when: the capture's side of the schedule. The place is the
// receiver's latest fix, else the settings' GPS/Latitude and GPS/Longitude;
// with neither the sun counts as up (said once: the capture does not stop
// for want of a place).
#pragma once

#include <QMutex>
#include <QString>

#include "../Run/RunFacts.h"
#include "../Settings/SunSettings.h"

namespace Capture
{
class SunGate
{
public:
    explicit SunGate(const Settings::SunSettings& settings);

    bool Enabled() const { return m_settings.bGated; }
    double LimitDeg() const { return m_settings.dMinElevationDeg; }

    // The receiver's fix (any thread): it outranks the settings' place.
    void NoteFix(double dLatitudeDeg, double dLongitudeDeg);

    // The verdict at `dNowMS` (wall clock, ms since the epoch): night or
    // day, the elevation, when that changes next (0: not within a year).
    Run::SunFacts Judge(double dNowMS);

private:
    Settings::SunSettings m_settings;
    mutable QMutex m_mutex;
    bool m_bFix = false;
    double m_dFixLatDeg = 0, m_dFixLonDeg = 0;
    bool m_bSaidNoPlace = false;
    QString m_qstrSaidFrom;
    // The last full verdict: it holds until its change (a pass asks every
    // few hundred ms; the search for the next crossing costs tens of ms).
    struct Kept
    {
        bool bValid = false;
        double dLatDeg = 0, dLonDeg = 0;
        double dJudgedMS = 0; // when it was made
        double dHoldsUntilMS = 0;
        Run::SunFacts facts;
        double dElevationAtMS = 0; // when its elevation was computed
    } m_kept;
};
} // namespace Capture
