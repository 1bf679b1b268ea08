/*
 * Decides whether the sun is below the elevation limit at a given time, for the board's place.
 * NoteFix stores the latest finite position under the mutex; Judge copies it, or falls back to the
 * position from the settings, and works on the copy. A full judgement also yields the time of the
 * next change, so Judge keeps its answer and repeats it until that time, a move or a clock set
 * back. The mutex covers the fix alone, so calls to Judge must not overlap each other.
 */
#include "SunGate.h"

#include <QDateTime>
#include <QDebug>
#include <QMutexLocker>

#include <cmath>

#include "SunPosition.h"
#include "SunSchedule.h"

namespace Capture
{
SunGate::SunGate(const Settings::SunSettings& settings) : m_settings(settings) {}

void SunGate::NoteFix(double dLatitudeDeg, double dLongitudeDeg)
{
    // A fix that is not finite is dropped whole, and an earlier good one stays in force.
    if (!std::isfinite(dLatitudeDeg) || !std::isfinite(dLongitudeDeg))
        return;
    QMutexLocker lock(&m_mutex);
    m_bFix = true;
    m_dFixLatDeg = dLatitudeDeg;
    m_dFixLonDeg = dLongitudeDeg;
}

Run::SunFacts SunGate::Judge(double dNowMS)
{
    Run::SunFacts f;
    f.dMinElevationDeg = m_settings.dMinElevationDeg;
    {
        QMutexLocker lock(&m_mutex);
        if (m_bFix)
        {
            f.qstrPositionFrom = QStringLiteral("GPS fix");
            f.dLatitudeDeg = m_dFixLatDeg;
            f.dLongitudeDeg = m_dFixLonDeg;
        }
        else if (m_settings.bPositionGiven)
        {
            f.qstrPositionFrom = QStringLiteral("settings");
            f.dLatitudeDeg = m_settings.dLatitudeDeg;
            f.dLongitudeDeg = m_settings.dLongitudeDeg;
        }
    }
    if (f.qstrPositionFrom.isEmpty())
    {
        if (!m_bSaidNoPlace)
            qDebug().noquote() << "FS/SunMinElevation is set, but the board's place is not known "
                                  "(no GPS fix yet, no GPS/Latitude and GPS/Longitude): capturing "
                                  "as if the sun were up";
        m_bSaidNoPlace = true;
        // Only the limit is filled in here; nothing is kept, so the next call looks for a place
        // again.
        return f;
    }
    if (m_qstrSaidFrom != f.qstrPositionFrom)
        qDebug().noquote() << QStringLiteral(
                                  "The sun is judged for %1, %2 (%3), against a limit of "
                                  "%4\u00b0 of elevation")
                                  .arg(f.dLatitudeDeg, 0, 'f', 4)
                                  .arg(f.dLongitudeDeg, 0, 'f', 4)
                                  .arg(f.qstrPositionFrom)
                                  .arg(f.dMinElevationDeg, 0, 'f', 1);
    m_qstrSaidFrom = f.qstrPositionFrom;
    Kept& k = m_kept;
    // Compared with the place last judged, not the last fix, so a slow drift adds up until it
    // passes 0.001 degrees and forces a new judgement.
    const bool bSamePlace = k.bValid && std::fabs(k.dLatDeg - f.dLatitudeDeg) < 1e-3 &&
                            std::fabs(k.dLonDeg - f.dLongitudeDeg) < 1e-3;
    // Kept while the place holds, the clock has not gone back past it, and
    // the change it foresaw has not come.
    if (bSamePlace && dNowMS >= k.dJudgedMS && dNowMS < k.dHoldsUntilMS)
    {
        // Only the elevation ages: 59999 ms after it was computed it is returned as it was, at
        // 60000 ms it is computed anew, while bNight and llChangeMS stay.
        if (dNowMS - k.dElevationAtMS >= 60000.0)
        {
            k.facts.dElevationDeg =
                SunAt(f.dLatitudeDeg, f.dLongitudeDeg, dNowMS).dApparentElevationDeg;
            k.dElevationAtMS = dNowMS;
        }
        Run::SunFacts kept = k.facts;
        kept.qstrPositionFrom = f.qstrPositionFrom;
        return kept;
    }
    const SunVerdict v = JudgeSun(f.dMinElevationDeg, f.dLatitudeDeg, f.dLongitudeDeg, dNowMS);
    f.bNight = !v.bUp;
    f.dElevationDeg = v.dElevationDeg;
    f.llChangeMS = std::isfinite(v.dNextChangeMS) ? static_cast<qint64>(v.dNextChangeMS) : 0;
    k.bValid = true;
    k.dLatDeg = f.dLatitudeDeg;
    k.dLonDeg = f.dLongitudeDeg;
    k.dJudgedMS = dNowMS;
    // With no finite change ahead llChangeMS is 0, and the verdict is kept for 24 hours (86400000
    // ms) before it is judged again.
    k.dHoldsUntilMS = f.llChangeMS > 0 ? static_cast<double>(f.llChangeMS) : dNowMS + 86400000.0;
    k.facts = f;
    k.dElevationAtMS = dNowMS;
    return f;
}
} // namespace Capture
