// What is known about a data file from the files beside it: the run's
// sidecar ("hh_mm_ss.json") or, for older runs, the wavelength file.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <vector>

// A step of the wall clock the run's sidecar names: the record it came
// before and how far it went (ms, negative: back).
struct NamedStep
{
    qint64 llBeforeRecord = 0;
    double dByMS = 0;
};

struct RunInfo
{
    bool bHaveSidecar = false;
    QJsonObject sidecar;
    QString qstrWavelengthSource; // the file the wavelengths came from, if any
    std::vector<double> vecWavelengthNM;
    int iPixels = 4096;       // measured pixels per record
    double dDepth = 0;        // ADC depth for levels in %, 0 when unknown
    bool bHaveLimits = false; // the device's integration-time limits
    int iMinIntegrationMS = 0;
    int iMaxIntegrationMS = 0;
    bool bPixelsKnown = false; // from the sidecar or the wavelength file, not assumed
    int iPixelsReported = 0;   // as the files said, before clamping to 1..4096
    // No record can be older than the software that wrote it: the sidecar's
    // build date, or the year this software was first deployed.
    double dEarliestMS = 1577836800000.0; // 2020-01-01T00:00:00Z
    std::vector<NamedStep> vecSteps;      // clock.steps
};

// Whether a record `llIndex` whose time went back by `dBackMS` (negative)
// from the one before is explained by a step the sidecar names: one noted
// before it, or before the record before it (a step made while a record was
// in flight), back at least as far (100 ms for the reading of the clocks).
bool StepExplains(const RunInfo& info, qint64 llIndex, double dBackMS);

RunInfo LoadRunInfo(const QString& qstrDataFile);

// "wavelength = { 400.00, 400.50}" -> {400.0, 400.5}; empty when not of that form.
std::vector<double> ParseWavelengthText(const QByteArray& qbText);
