#pragma once

#include "ToolSettings.h"

// Prints the receiver's updates until the first valid date-time; exit status.
int ProbeGps(const FieldTool::Settings& s);
