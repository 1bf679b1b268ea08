// This build's identity, as the run record states it.
#pragma once

#include <QString>

namespace Run
{
QString SoftwareVersion();   // "0.2.0"
QString SoftwareBuildDate(); // "2026-12-15"
} // namespace Run
