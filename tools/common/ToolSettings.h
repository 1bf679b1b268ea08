// Settings for the field tools: the daemon's settings file, with command-line
// flags taking precedence, so a tool runs with or without a complete file.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include "FS/KELO_Types.h"

namespace FieldTool
{
struct Settings
{
    KELO_MISCDEF::KELO_RUNPARAMS::OneFSContext fs;
    KELO_MISCDEF::MISC_DETECTOR::GPSInfo gps;
    bool fsLoaded = false;
    bool gpsLoaded = false;
    int timeoutSeconds = 20;
};

// Reads the settings file, then applies --model, --port, --uid, --baud and
// --timeout from `args` (the FS or GPS port, depending on `gpsSide`).
// Returns false with `error` set for a flag it does not know.
bool Load(const QStringList& args, bool gpsSide, Settings& out, QString& error);

// Name of a model value for humans ("WEMBA (4)", "unknown (255)").
QString ModelName(int iModel);
} // namespace FieldTool
