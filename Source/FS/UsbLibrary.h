// Which library answers the usbspec_ calls: the vendor's (through its adapter)
// or our simulation, which the package installs until the vendor's is put in
// its place.
#pragma once

#include <QString>

namespace UsbLibrary
{
// True for the three models reached through the vendor's USB library.
bool IsUsbModel(int iModel);

// Empty with the vendor's library; otherwise what the simulation calls itself.
QString SimulatedLibrary();

// One line for a person when the simulation stands in for the vendor's
// library; empty otherwise.
QString SimulationWarning();
} // namespace UsbLibrary
