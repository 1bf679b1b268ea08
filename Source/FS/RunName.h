// The name a run's files take in their day folder: "hh_mm_ss" by the local
// time the run began, or "hh_mm_ss_N" (N = 2, 3, ...) when a run of that
// name is already there: a repeated hour at a fall-back, a clock stepped
// back, two runs begun in one second. A run never writes into a file it did
// not make, so the name is claimed by making the data file, never by
// finding it free. The Python readers parse the same forms (the table of
// cases in tests/cases/run_names.json holds both to them).
#pragma once

#include <QString>
#include <QTime>

namespace RunName
{
// "14_07_09" for the first run of that second, "14_07_09_2" for the second.
QString Stem(const QTime& local, int iSequence);

struct Parts
{
    bool bValid = false; // a name the daemon writes
    int iHour = 0, iMinute = 0, iSecond = 0;
    int iSequence = 0; // 1 without a suffix
};
// The parts of a stem ("14_07_09_2"); bValid false for any other name (a
// copy renamed by hand, "_1", a leading zero in the suffix).
Parts Parse(const QString& qstrStem);

// The run a folder entry belongs to: "14_07_09_2" for its data file, its
// sidecar, their temp files (".14_07_09_2.json.Xa3f9Q"), the containers
// fsdaq-pack makes of it ("14_07_09_2.000000000-000001440.fsz") and the
// indexes and set-aside copies the archive keeps beside them.
QString StemOf(const QString& qstrEntry);

struct Claim
{
    QString qstrDataFile; // "<day>/<stem>.dat"; empty when no name is left
    int iSequence = 1;
    // The data file was made here by this claim. False when it could not be
    // made (the folder is not writable yet): the name was free when looked
    // at, and the run's first write makes it.
    bool bMade = false;
    QString qstrWhy; // why it could not be made
};
// The name for a run begun at `local` in `qstrDay`: one past the highest
// sequence of that second any entry of the folder belongs to (so that a
// day's runs of one second sort in the order they began), taken by
// creating its empty data file exclusively (a name made meanwhile is
// passed over).
Claim ClaimFor(const QString& qstrDay, const QTime& local);
} // namespace RunName
