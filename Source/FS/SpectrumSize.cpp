/*
 * Accepts or refuses a spectrum by its pixel count and logs a run of refused ones briefly. The
 * counter of refusals links the calls: it silences repeats and is reported and cleared by the next
 * accepted spectrum.
 */
#include "SpectrumSize.h"

#include <QDebug>
#include <QString>

bool SpectrumSize::OfTheDevice(int n)
{
    if (n > 0 && (m_iDevicePixels <= 0 || n == m_iDevicePixels))
    {
        if (m_llOthersInEpisode > 0)
            qDebug().noquote() << QString("SingleShot: spectra of the device's %1 pixels again "
                                          "after %2 of another size")
                                      .arg(n)
                                      .arg(m_llOthersInEpisode);
        m_llOthersInEpisode = 0;
        return true;
    }
    // Counts before returning, so silent refusals are included: three wrong sizes in a row log one
    // error, and the next good spectrum reports "after 3".
    if (m_llOthersInEpisode++ > 0)
        return false;
    if (m_iDevicePixels <= 0)
        qDebug().noquote() << QString("Err:SingleShot Failed,No Pixels: the device sent %1 "
                                      "pixels.Exit Code:%2")
                                  .arg(n)
                                  .arg(m_iExitCode);
    else
        qDebug().noquote() << QString("Err:SingleShot Failed,Pixel Count: the device sent %1 "
                                      "pixels, it has %2.Exit Code:%3")
                                  .arg(n)
                                  .arg(m_iDevicePixels)
                                  .arg(m_iExitCode);
    return false;
}
