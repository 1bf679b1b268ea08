// The ATP driver's own exposure search on a scripted device: a table of
// measured levels, shot by shot, against the times the driver sends.
#include <QtTest>

#include "AtpTestDevice.h"

namespace ATP = KELO_MISCDEF::ATP;

Q_DECLARE_METATYPE(std::vector<int>)

namespace
{
// Opens the driver on a scripted device whose search shots (numbered from 0)
// come from `shot`, runs the search and returns its result; `frames` gets the
// command frames sent during the search.
float Search(int pixels, std::function<int(int)> levelOfShot, QList<QByteArray>* frames = nullptr)
{
    std::atomic<bool> searching{false};
    std::atomic<int> shot{0};
    TestSupport::ScriptedAtpDevice dev([&](int cmd, const QByteArray&) {
        QByteArray data = AtpTest::StandardAnswer(cmd, pixels);
        if (cmd == ATP::SYNC_GET_DATA && searching)
            data = AtpTest::Spectrum(pixels, levelOfShot(shot++));
        return TestSupport::ScriptedAtpDevice::Reply(cmd, data);
    });
    KELO_ATPControl_Serial_Qt drv;
    // Shots of seconds, answered at once: the search's arithmetic is the
    // matter here, not when a reply may come.
    ATPLinkTiming timing;
    timing.iWorkBeforeReplyPerMille = 0;
    drv.SetLinkTiming(timing);
    if (drv.Initialize(false, dev.PortPath().toStdString(), "") != 0)
        return -100;
    KELO_MISCDEF::TESK::FS::DeviceAttribute attr;
    if (drv.GetDeviceAttribute(attr) != 0)
        return -100;
    const int before = dev.Frames().size();
    searching = true;
    float predicted = -1;
    if (drv.PerformAutoExposure(0.5f, 0.8f, predicted) != 0)
        return -200;
    if (frames)
        *frames = dev.Frames().mid(before);
    return predicted;
}
} // namespace

class TestAtpSearch : public QObject
{
    Q_OBJECT
private slots:
    void search_data()
    {
        QTest::addColumn<std::vector<int>>("levels"); // per shot; the last repeats
        QTest::addColumn<std::vector<int>>("sent");   // SET_INTEGRATION_TIME values
        QTest::addColumn<float>("result");
        const int inBand = 40000, sat = 65535, above = 60000, below = 10000;
        QTest::newRow("in band at once")
            << std::vector<int>{inBand} << std::vector<int>{2000, 2000} << 2000.0f;
        QTest::newRow("saturated first: mean with 0.1")
            << std::vector<int>{sat, inBand} << std::vector<int>{2000, 1000, 1000} << 1000.0f;
        QTest::newRow("saturated twice halves") << std::vector<int>{sat, sat, inBand}
                                                << std::vector<int>{2000, 1000, 500, 500} << 500.0f;
        QTest::newRow("above twice: three quarters")
            << std::vector<int>{above, above, inBand} << std::vector<int>{2000, 1000, 750, 750}
            << 750.0f;
        QTest::newRow("below after above bisects")
            << std::vector<int>{above, below, inBand} << std::vector<int>{2000, 1000, 1500, 1500}
            << 1500.0f;
        QTest::newRow("below scales to the upper edge")
            << std::vector<int>{26214, inBand} << std::vector<int>{2000, 4000, 4000} << 4000.0f;
        QTest::newRow("level 0 runs to 13000")
            << std::vector<int>{0} << std::vector<int>{2000, 13000} << 13000.0f;
        QTest::newRow("too short ends the search")
            << std::vector<int>{sat, sat, sat, sat, sat, sat, sat, sat, sat, below}
            << std::vector<int>{2000, 1000, 500, 250, 125, 62, 31, 15, 7, 3, 5} << 5.0f;
    }
    void search()
    {
        QFETCH(std::vector<int>, levels);
        QFETCH(std::vector<int>, sent);
        QFETCH(float, result);
        QList<QByteArray> frames;
        const float predicted = Search(
            1000, [&](int i) { return levels[std::min<size_t>(i, levels.size() - 1)]; }, &frames);
        QCOMPARE(predicted, result);
        std::vector<int> got;
        for (const QByteArray& f : frames)
            if (static_cast<quint8>(f[4]) == ATP::SET_INTEGRATION_TIME)
                got.push_back(static_cast<quint8>(f[5]) * 256 + static_cast<quint8>(f[6]));
        QCOMPARE(got, sent);
    }

    void givesUpAfter31Shots()
    {
        std::atomic<int> shots{0};
        const float predicted = Search(1000, [&](int) {
            ++shots;
            return 60000; // above the band for ever
        });
        // 2000, 1000, then three quarters of each truncated time: 750, 562.5,
        // ... until 1 * 3/4 = 0.75 at the 23rd shot, and 0 from then on.
        QCOMPARE(predicted, 0.0f);
        QCOMPARE(shots.load(), 31);
    }

    void fewPixelsStillMeasure()
    {
        // 50 pixels: 1 % is no pixel at all; the brightest one is used.
        QCOMPARE(Search(50, [](int) { return 40000; }), 2000.0f);
    }
};

QTEST_GUILESS_MAIN(TestAtpSearch)
#include "test_atp_search.moc"
