#include "RecordPath.h"

#include <QDebug>

#include <algorithm>
#include <chrono>
#include <memory>

#include "../FS/DataFileProcessor.h"
#include "../Platform/StopSignal.h"
#include "../Platform/SystemClock.h"

using KELO_MISCDEF::TESK::FS::DataFrame;

namespace Capture
{
namespace
{
// A Drain looks at the stop this often: a run change must not hold a stop.
const auto kDrainLook = std::chrono::milliseconds(50);
} // namespace

RecordPath::RecordPath(DataFileProcessor& saver, qint64 llBoundBytes)
    : m_saver(saver),
      m_llBoundRecords(std::max<qint64>(1, llBoundBytes / static_cast<qint64>(sizeof(Item))))
{
    m_writer = std::thread([this] { WriteLoop(); });
}

RecordPath::~RecordPath()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bFinishing = true;
    }
    m_cvWork.notify_all();
    if (m_writer.joinable())
    {
        // A writer left in a write at a stop that could not wait for it is
        // not joined: the process is ending.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_bSealed && !m_bFinished)
        {
            lock.unlock();
            m_writer.detach();
            return;
        }
        lock.unlock();
        m_writer.join();
    }
}

void RecordPath::SetFacts(Run::Facts* pFacts)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pFacts = pFacts;
}

void RecordPath::ShotStarts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bShotInFlight = true;
}

void RecordPath::ShotEnds()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bShotInFlight = false;
}

qint64 RecordPath::InMemoryLocked() const
{
    return static_cast<qint64>(m_held.size() + m_queue.size()) + m_llWriting;
}

void RecordPath::Hold(const DataFrame& frame, double dLevel, const StepAtRecord& step,
                      qint64 llShot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bAbandoned)
        return; // its shot was counted lost when the stop gave up on it
    Item item;
    item.frame = frame;
    item.dLevel = dLevel;
    item.step = step;
    item.llShot = llShot;
    if (m_pendingStep.bStepped && !item.step.bStepped)
        item.step = m_pendingStep;
    m_pendingStep = StepAtRecord();
    if (InMemoryLocked() >= m_llBoundRecords)
    {
        if (!m_bOverBound)
            qDebug().noquote() << QStringLiteral(
                                      "Records waiting for the data file fill their %1 MiB (%2 "
                                      "records): the newest are lost until the card catches up")
                                      .arg(static_cast<qint64>(m_llBoundRecords * sizeof(Item)) >>
                                           20)
                                      .arg(m_llBoundRecords);
        m_bOverBound = true;
        ++m_llOverBound;
        LoseLocked(item);
        return;
    }
    if (m_bOverBound && InMemoryLocked() < m_llBoundRecords / 2)
    {
        qDebug().noquote() << "Records waiting for the data file below their bound again:"
                           << m_llOverBound << "lost while it was full";
        m_bOverBound = false;
        m_llOverBound = 0;
    }
    m_held.push_back(item);
}

qint64 RecordPath::Held() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<qint64>(m_held.size());
}

void RecordPath::Confirm()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_held.empty() || m_bAbandoned)
            return;
        for (Item& item : m_held)
            m_queue.push_back(item);
        m_held.clear();
    }
    m_cvWork.notify_one();
}

void RecordPath::Disown(const QString& qstrWhy)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_held.empty() || m_bAbandoned)
        return;
    qDebug().noquote() << QStringLiteral("%1 records taken since the last reading of the device "
                                         "not stored: %2")
                              .arg(m_held.size())
                              .arg(qstrWhy);
    for (const Item& item : m_held)
        LoseLocked(item);
    m_held.clear();
}

bool RecordPath::DisownShot(qint64 llShot, const QString& qstrWhy)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bAbandoned || llShot < 0)
        return false;
    for (auto it = m_held.begin(); it != m_held.end(); ++it)
    {
        if (it->llShot != llShot)
            continue;
        qDebug().noquote() << "A record not stored:" << qstrWhy;
        const Item item = *it;
        m_held.erase(it);
        // Its step, if any, goes with the next record held, or the next written.
        if (item.step.bStepped)
        {
            auto next = std::find_if(m_held.begin(), m_held.end(),
                                     [&](const Item& later) { return later.llShot > llShot; });
            if (next != m_held.end() && !next->step.bStepped)
                next->step = item.step;
            else if (next == m_held.end())
                m_pendingStep = item.step;
        }
        CountLostLocked(1);
        return true;
    }
    return false;
}

void RecordPath::LoseLocked(const Item& item)
{
    if (item.step.bStepped)
        m_pendingStep = item.step;
    CountLostLocked(1);
}

void RecordPath::CountLostLocked(qint64 llCount)
{
    if (m_pFacts && !m_bSealed && llCount > 0)
        m_pFacts->RecordsLost(llCount);
}

bool RecordPath::Drain()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_queue.empty() || m_llWriting > 0)
    {
        if (m_bAbandoned || m_bFinishing || Platform::StopRequested())
            return false;
        m_cvDone.wait_for(lock, kDrainLook);
    }
    return !m_bAbandoned && !m_bFinishing;
}

void RecordPath::Abandon()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bAbandoned)
        return;
    const qint64 llHeld = static_cast<qint64>(m_held.size());
    qDebug().noquote() << QStringLiteral("Stopping while the spectrometer is still in a call (an "
                                         "exposure in progress): %1 not stored")
                              .arg(m_bShotInFlight
                                       ? QStringLiteral("its shot and %1 held records").arg(llHeld)
                                       : QStringLiteral("%1 held records").arg(llHeld));
    for (const Item& item : m_held)
        LoseLocked(item);
    m_held.clear();
    if (m_bShotInFlight)
        CountLostLocked(1);
    m_bAbandoned = true;
    m_cvDone.notify_all();
}

bool RecordPath::Finish(qint64 llWithinMS)
{
    const double dDeadlineMS = Platform::MonotonicMS() + static_cast<double>(llWithinMS);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bFinishing = true;
    m_cvWork.notify_all();
    m_cvDone.notify_all();
    while (!m_bFinished)
    {
        const double dLeftMS = dDeadlineMS - Platform::MonotonicMS();
        if (dLeftMS <= 0)
            break;
        // Looked at again on the monotonic clock: a timed wait may end early
        // after the wall clock was stepped.
        m_cvDone.wait_for(lock, std::chrono::milliseconds(
                                    std::max<qint64>(1, std::min<qint64>(100, qint64(dLeftMS)))));
    }
    if (m_bFinished)
        return true;
    // A record just written is being told: its count is the writer's.
    while (m_bTelling)
        m_cvDone.wait_for(lock, std::chrono::milliseconds(10));
    const qint64 llLeft = static_cast<qint64>(m_queue.size());
    if (llLeft == 0 && m_llWriting == 0)
        qDebug() << "Data file's last flush did not end within the stop: the latest records may "
                    "not be on the medium yet";
    else
        qDebug().noquote() << QStringLiteral("Data file too slow for the stop: %1 records not "
                                             "written, %2 in a write that may still reach the "
                                             "file (the sidecar says so)")
                                  .arg(llLeft)
                                  .arg(m_llWriting);
    // Records in a write the stop cannot wait for may be in the file (a card
    // that takes the bytes at once and returns late): neither written nor
    // lost, the sidecar says how many may follow the written ones.
    CountLostLocked(llLeft);
    if (m_pFacts && m_llWriting > 0)
        m_pFacts->RecordsInWriteAtStop(m_llWriting);
    m_queue.clear();
    m_bSealed = true;
    return false;
}

qint64 RecordPath::Waiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // After the stop's counts are final nothing waits: a write still in
    // progress is the sidecar's to tell.
    if (m_bSealed)
        return 0;
    return InMemoryLocked();
}

void RecordPath::WriteLoop()
{
    std::vector<Item> batch;
    std::vector<DataFrame> frames;
    std::unique_ptr<bool[]> written(new bool[kBatch]);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        m_cvWork.wait(lock, [this] { return !m_queue.empty() || m_bFinishing; });
        if (m_queue.empty())
            break; // finishing, and all is written
        // All that waits (up to a batch) in one write: a card that takes
        // seconds for each write takes them once for all.
        batch.clear();
        while (!m_queue.empty() && static_cast<int>(batch.size()) < kBatch)
        {
            batch.push_back(m_queue.front());
            m_queue.pop_front();
        }
        m_llWriting = static_cast<qint64>(batch.size());
        Run::Facts* pFacts = m_pFacts;
        lock.unlock();
        frames.resize(batch.size());
        for (size_t i = 0; i < batch.size(); ++i)
            frames[i] = batch[i].frame;
        m_saver.WriteRecords(frames.data(), static_cast<int>(frames.size()), written.get());
        lock.lock();
        m_llWriting = 0;
        if (pFacts && !m_bSealed)
        {
            // Told outside the lock (the run record asks how many wait), but
            // never after the stop's counts were made final.
            m_bTelling = true;
            lock.unlock();
            for (size_t i = 0; i < batch.size(); ++i)
            {
                // In the order written: a step is placed before its record.
                if (batch[i].step.bStepped)
                    pFacts->ClockSteppedAtRecord(batch[i].step.dStepMS, batch[i].step.by);
                pFacts->RecordTaken(batch[i].frame, batch[i].dLevel, written[i]);
            }
            lock.lock();
            m_bTelling = false;
        }
        m_cvDone.notify_all();
    }
    if (!m_bSealed)
    {
        lock.unlock();
        m_saver.Flush();
        lock.lock();
    }
    m_bFinished = true;
    m_cvDone.notify_all();
}
} // namespace Capture
