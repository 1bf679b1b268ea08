// The road of a record from its shot to the data file, apart from the
// passes. A record is first held until a reading of the device's serial
// number made after it says the run's device is still the one answering (a
// spectrometer of the same size swapped in right after a reading would
// otherwise have its shots stored as the run's); then it waits for the
// writer, a thread of its own, so that a card that takes seconds for a write
// or a flush costs no passes. Records are written in the order they were
// taken. Held and waiting records together stay within a bound of memory
// (64 MiB: some 4000 records, minutes of a slow card at a fast pace); a
// record past it is counted lost, the episode said in one line.
//
// What a power cut may lose: the held records (a second of shots at most,
// until the next reading), those waiting for the writer (none while the card
// keeps up), and what the kernel has not yet put on the medium.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <QString>
#include <QtGlobal>

#include "../FS/KELO_Types.h"
#include "../Run/RunFacts.h"

class DataFileProcessor;

namespace Capture
{
// A step of the wall clock seen at a record: told to the run record when
// that record is written, so that the sidecar places it by records written.
struct StepAtRecord
{
    bool bStepped = false;
    double dStepMS = 0;
    Run::StepBy by = Run::StepBy::AnotherProcess;
};

class RecordPath
{
public:
    static constexpr qint64 kBoundBytes = 64LL * 1024 * 1024;
    // Records written at most in one write (1 MiB).
    static constexpr int kBatch = 64;

    explicit RecordPath(DataFileProcessor& saver, qint64 llBoundBytes = kBoundBytes);
    // Writes what waits, then ends the writer.
    ~RecordPath();
    RecordPath(const RecordPath&) = delete;
    RecordPath& operator=(const RecordPath&) = delete;

    // Where written and lost records are counted (none by default).
    void SetFacts(Run::Facts* pFacts);

    // The capture thread's side.
    // A shot of a capture pass is being taken (an exposure may last a minute).
    void ShotStarts();
    void ShotEnds();
    // A record, held until a reading of the device that follows it.
    // `llShot`: the driver's number of the shot it was taken from (see DisownShot).
    void Hold(const KELO_MISCDEF::TESK::FS::DataFrame& frame, double dLevel,
              const StepAtRecord& step, qint64 llShot = -1);
    qint64 Held() const;
    // A reading made after every held record found the run's device: they go
    // to the writer.
    void Confirm();
    // The held records cannot be vouched for (another device answered, or
    // none could be read before the run ended): counted lost, with `why`.
    void Disown(const QString& qstrWhy);
    // The held record of shot `llShot` cannot be vouched for (its answer may
    // have been another shot's): counted lost with `why`. False when none
    // is held (a shot of no record, or one already lost).
    bool DisownShot(qint64 llShot, const QString& qstrWhy);
    // Waits until the writer has written everything handed to it (a run
    // ends: its file and counts are complete before the next one begins).
    // False when a stop came first: the file is then the stop's to finish.
    bool Drain();

    // The stop's side (main thread).
    // The capture thread could not end (a device call holds it): nothing
    // more is taken from it; its held records and its shot in flight are
    // counted lost.
    void Abandon();
    // Writes what waits and flushes the file, within `llWithinMS`. False when
    // the writer did not finish (a write that takes longer): what was not
    // written is counted lost, and the writer is left to the process's end.
    bool Finish(qint64 llWithinMS);

    // Records held or waiting for the writer (the status shows them).
    qint64 Waiting() const;
    static constexpr qint64 RecordBytes() { return sizeof(Item); }

private:
    struct Item
    {
        KELO_MISCDEF::TESK::FS::DataFrame frame;
        double dLevel = 0;
        StepAtRecord step;
        qint64 llShot = -1;
    };

    void WriteLoop();
    // Under m_mutex: the frame of `item` is counted lost (its step, if any,
    // passes to the next record).
    void LoseLocked(const Item& item);
    void CountLostLocked(qint64 llCount);
    qint64 InMemoryLocked() const;

    DataFileProcessor& m_saver;
    const qint64 m_llBoundRecords;
    Run::Facts* m_pFacts = nullptr;

    mutable std::mutex m_mutex;
    std::condition_variable m_cvWork; // the writer waits for records
    std::condition_variable m_cvDone; // Drain and Finish wait for the writer
    std::deque<Item> m_held;          // awaiting a reading
    std::deque<Item> m_queue;         // confirmed, for the writer
    qint64 m_llWriting = 0;           // records in the writer's hands
    bool m_bShotInFlight = false;
    bool m_bAbandoned = false; // the capture thread is no longer heard
    bool m_bFinishing = false; // write what waits, flush, end
    bool m_bFinished = false;
    bool m_bSealed = false;     // the stop's counts are final: the writer tells no more
    bool m_bTelling = false;    // the writer tells the run record of a record, unlocked
    StepAtRecord m_pendingStep; // a step whose record was lost: told with the next
    bool m_bOverBound = false;  // an episode of a full memory
    qint64 m_llOverBound = 0;   // records lost in it
    std::thread m_writer;
};
} // namespace Capture
