// The board's GPIO pin 4, driven through its `gpio` utility: made an output
// at start, raised once the clock is set (a lamp or a logger's input shows it).
#pragma once

#include <QString>

namespace Platform
{
// "gpio mode 4 out"; what went wrong for a person, empty when it worked.
QString MakeGpioPinOutput();
// "gpio write 4 1"; likewise.
QString RaiseGpioPin();
} // namespace Platform
