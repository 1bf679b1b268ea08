#include "UsbLibrary.h"

#include <dlfcn.h>

#include "KELO_Types.h"

namespace UsbLibrary
{
bool IsUsbModel(int iModel)
{
    using namespace KELO_MISCDEF::TESK;
    return iModel == TAMSIAlpha || iModel == TAMSIBeta || iModel == FLAME;
}

QString SimulatedLibrary()
{
    // Looked up at run time: the library on the board may have been swapped
    // for the vendor's adapter after this program was built.
    using Identify = const char* (*)();
    const auto identify =
        reinterpret_cast<Identify>(dlsym(RTLD_DEFAULT, "fsdaq_usbspec_simulated"));
    return identify ? QString::fromUtf8(identify()) : QString();
}

QString SimulationWarning()
{
    const QString qstrSim = SimulatedLibrary();
    if (qstrSim.isEmpty())
        return QString();
    return QStringLiteral("USB spectrometer library: %1 is installed, not the vendor's: spectra "
                          "are simulated (docs/board.md: \"Connecting the vendor's library\")")
        .arg(qstrSim);
}
} // namespace UsbLibrary
