// What is known about a data file from the files beside it: the run's
// sidecar ("hh_mm_ss.json") or, for older runs, the wavelength file.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <vector>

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
};

RunInfo LoadRunInfo(const QString& qstrDataFile);

// "wavelength = { 400.00, 400.50}" -> {400.0, 400.5}; empty when not of that form.
std::vector<double> ParseWavelengthText(const QByteArray& qbText);
