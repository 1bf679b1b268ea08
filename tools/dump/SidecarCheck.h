// Whether a data file's sidecar is its own run's: the record format carries
// no device, so the sidecar is all that says whose spectra the records are.
// What can be checked is checked: the file it names, the first and last
// record it saw, and a dark table applied to a device it was not made for.
#pragma once

#include <QString>
#include <QStringList>

#include "RecordScan.h"
#include "RunFiles.h"

// The faults, one line each; empty when the sidecar fits the file (or there
// is none). `pNotes` gets what is worth saying but no fault.
QStringList SidecarFaults(const QString& qstrDataFile, const RunInfo& info, const ScanResult& r,
                          QStringList* pNotes = nullptr);
