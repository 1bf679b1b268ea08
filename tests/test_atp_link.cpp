#include <QtTest>

#include <QSerialPort>

#include <poll.h>
#include <random>
#include <unistd.h>

#include "AtpTestDevice.h"
#include "MarkedAtpDevice.h"
#include "TestSupport.h"
#include "FS/ATPFrame.h"
#include "FS/ATPLink.h"
#include "FS/LineIntake.h"

namespace
{
QByteArray Hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The marks of a SYNC_GET_DATA reply's data (status byte, then the pixels).
TestSupport::ShotMarks MarksOfReply(const QByteArray& data)
{
    KELO_MISCDEF::TESK::FS::DataFrame df{};
    for (int i = 0; i < 4; ++i)
        df.lData[i] = ATPFrame::ByteAt(data, 1 + 2 * i) * 256 + ATPFrame::ByteAt(data, 2 + 2 * i);
    return TestSupport::MarksOf(df);
}
} // namespace

class TestAtpLink : public QObject
{
    Q_OBJECT
private slots:
    void commandFrames_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("GET_PN_NUMBER") << Hex("03") << Hex("AA 55 00 04 03 07");
        QTest::newRow("GET_INTEGRATION_TIME") << Hex("41 00 01") << Hex("AA 55 00 06 41 00 01 48");
        QTest::newRow("SYNC_GET_DATA 1 ms") << Hex("1E 00 01") << Hex("AA 55 00 06 1E 00 01 25");
        QTest::newRow("SET_INTEGRATION_TIME 100")
            << Hex("14 00 64") << Hex("AA 55 00 06 14 00 64 7E");
        QTest::newRow("calibration") << Hex("55 00 01") << Hex("AA 55 00 06 55 00 01 5C");
    }
    void commandFrames()
    {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, frame);
        QCOMPARE(ATPFrame::Build(command), frame);
    }

    // The checksum is summed a word at a time: against the plain byte sum, at
    // every length and alignment around the word and fold sizes, with bytes
    // at 0xFF where a lane is closest to carrying.
    void checksumIsTheLowByteOfTheSum()
    {
        std::mt19937 rng(7);
        QByteArray bytes(8200 + 8, '\0');
        for (int fill : {0, 1, 2})
        {
            for (char& c : bytes)
                c = static_cast<char>(fill == 0 ? 0xFF : fill == 1 ? rng() : 0x80);
            for (int offset : {0, 1, 3})
            {
                for (int n : {0, 1, 7, 8, 9, 1023, 1024, 1025, 2048, 4111, 8195, 8200})
                {
                    unsigned sum = 0;
                    for (int i = 0; i < n; ++i)
                        sum += static_cast<quint8>(bytes[offset + i]);
                    QCOMPARE(ATPFrame::Checksum(bytes.constData() + offset, n),
                             static_cast<quint8>(sum & 0xFF));
                }
            }
        }
    }

    void scannerSplitsAStream()
    {
        ATPFrame::Scanner s;
        const QByteArray stream = Hex("00 FF") + Hex("AA 55 00 04 03 07") + Hex("AA 55 00 06 41");
        s.Feed(stream.constData(), stream.size());
        QCOMPARE(s.Next(), Hex("AA 55 00 04 03 07"));
        QVERIFY(s.Next().isEmpty()); // second frame not complete yet
        const QByteArray rest = Hex("00 01 48");
        s.Feed(rest.constData(), rest.size());
        QCOMPARE(s.Next(), Hex("AA 55 00 06 41 00 01 48"));
    }

    // Replies over a real pty, collected and checked by the link.
    void replies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("recv");
        QTest::addColumn<int>("parse");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("line");
        QTest::newRow("plain") << Hex("AA 55 00 06 43 00 0A 53") << 0 << 0 << Hex("00 0A")
                               << QString();
        QTest::newRow("surplus cut")
            << Hex("AA 55 00 06 43 00 0A 53 AA 55 01") << 0 << 0 << Hex("00 0A") << QString();
        QTest::newRow("exactly one stray byte after the frame")
            << Hex("AA 55 00 06 43 00 0A 53 FF") << 0 << 0 << Hex("00 0A") << QString();
        // A frame that fails its checksum is not data: the exchange fails.
        QTest::newRow("bad checksum refused")
            << Hex("AA 55 00 06 43 00 0A 54") << 4 << -1 << QByteArray()
            << "Err:RecvData Failed,Incorrect Check Sum.Exit Code:4 Total Recv: 8 Check Sum: 83 "
               "Not Equal To 84";
        QTest::newRow("another command byte, checksum of ours")
            << Hex("AA 55 00 06 99 00 0A 53") << 4 << -1 << QByteArray() << "Incorrect Check Sum";
        // A reply to another command (a late one of an earlier exchange) is
        // dropped and the wait goes on.
        QTest::newRow("another command's reply, then ours")
            << Hex("AA 55 00 06 13 32 35 80") + Hex("AA 55 00 06 43 00 0A 53") << 0 << 0
            << Hex("00 0A") << "a reply to command 0x13 came while waiting for 0x43: dropped";
        QTest::newRow("only another command's reply")
            << Hex("AA 55 00 06 13 32 35 80") << 1 << -1 << QByteArray()
            << "a reply to command 0x13 came while waiting for 0x43: dropped";
        QTest::newRow("wrong header, valid frame later")
            << Hex("00 AA 55 00 06 43 00 0A 53") << 2 << -1 << QByteArray()
            << "Err:RecvData Failed,Wrong Header.Exit Code:2 4";
        QTest::newRow("4-byte frame") << Hex("AA 55 00 02") << 0 << 1 << QByteArray()
                                      << "Err:ParseData Failed,Not Enough Data.Exit Code:1 4";
        QTest::newRow("5-byte frame") << Hex("AA 55 00 03 01") << 0 << 1 << QByteArray()
                                      << "Err:ParseData Failed,Not Enough Data.Exit Code:1 5";
        QTest::newRow("no answer") << QByteArray() << 1 << -1 << QByteArray()
                                   << "Err:RecvData Failed,Not Enough Data.Exit Code:1 0";
        QTest::newRow("incomplete") << Hex("AA 55 00 10 01 02") << 3 << -1 << QByteArray()
                                    << "Err:RecvData Failed,Incomplete Data.Exit Code:3 6";
    }
    void replies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, recv);
        QFETCH(int, parse);
        QFETCH(QByteArray, data);
        QFETCH(QString, line);
        TestSupport::ScriptedAtpDevice dev([&](int, const QByteArray&) { return reply; });
        QSerialPort port(dev.PortPath());
        QVERIFY(port.open(QIODevice::ReadWrite));
        KELO_ATPLink link(&port);
        link.SetTiming(AtpTest::FastTiming());
        TestSupport::LogCapture log;
        QCOMPARE(link.SendCommand(Hex("43")), 0);
        QByteArray got;
        QCOMPARE(link.RecvData(got, 0, 0x43), recv);
        if (parse >= 0)
        {
            QCOMPARE(link.ParseData(got), parse);
            if (parse == 0)
                QCOMPARE(got, data);
        }
        if (!line.isEmpty())
            QVERIFY2(log.Contains(line), qPrintable(log.Lines().join(" | ")));
        QCOMPARE(dev.Frames(), QList<QByteArray>{Hex("AA 55 00 04 43 47")});
    }

    // Against the device simulator over a real pty: what a real line does.
    void realLines_data()
    {
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<QString>("what");
        // 8 bytes every 100 ms: a reply trickles in over about a second.
        QTest::newRow("a reply trickled in pieces 100 ms apart")
            << QStringList{"--chunk", "8", "--baud", "800"} << "trickle";
        // A device that pauses inside a reply, shorter than a body wait may last.
        QTest::newRow("a reply paused 2.5 s after its header")
            << QStringList{"--fault", "pause cmd=0x03 count=1 ms=2500"} << "trickle";
        QTest::newRow("an unplugged line fails well under the silence limit")
            << QStringList{"--vanish-after", "1", "--vanish-for", "10000"} << "unplug";
        QTest::newRow("a 3000 ms shot from a device that integrates")
            << QStringList{"--max-ms", "5000"} << "shot";
    }
    void realLines()
    {
        QFETCH(QStringList, simArgs);
        QFETCH(QString, what);
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        QVERIFY(sim.Start(FSDAQ_ATP_SIM, QStringList{"--link", root.Path("atp")} + simArgs,
                          root.Path("atp")));
        QSerialPort port(root.Path("atp"));
        QVERIFY(port.open(QIODevice::ReadWrite));
        KELO_ATPLink link(&port); // the daemon's own deadlines: 2 s of silence
        QByteArray got;
        QElapsedTimer t;
        t.start();
        QCOMPARE(link.SendCommand(Hex("03")), 0); // part number
        QCOMPARE(link.RecvData(got, 0, 0x03), 0);
        QCOMPARE(link.ParseData(got), 0);
        if (what == "trickle")
        {
            QVERIFY2(t.elapsed() >= 100, qPrintable(QString::number(t.elapsed())));
            QCOMPARE(ATPFrame::TextOf(got), QByteArray("ATP5020P"));
            return;
        }
        if (what == "unplug")
        {
            QTest::qWait(300); // the simulator closes the line after its answer
            t.restart();
            link.SendCommand(Hex("04"));
            QVERIFY(link.RecvData(got, 0, 0x04) != 0);
            QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
            return;
        }
        QCOMPARE(link.SendCommand(Hex("14 0B B8")), 0); // integration time 3000 ms
        QCOMPARE(link.RecvData(got, 0, 0x14), 0);
        t.restart();
        QCOMPARE(link.SendCommand(Hex("1E 0B B8")), 0);
        QCOMPARE(link.RecvData(got, 3000, 0x1E), 0);
        QVERIFY2(t.elapsed() >= 2900, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(link.ParseData(got), 0);
        QCOMPARE(got.size(), 1 + 2 * 2048);
    }

    // A shot sleeps through the device's work, then through the wire time of
    // what the frame still lacks at the port's speed. Lines that break that
    // expectation must still give the whole frame, checksum and all: a slower
    // line, frames of any size, a whole reply in one burst (a USB bridge).
    void shotsOfAnExpectedSize_data()
    {
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<int>("pixels");
        QTest::newRow("paced at the port's speed") << QStringList{"--baud", "115200"} << 2048;
        QTest::newRow("a line four times slower than the port's speed")
            << QStringList{"--baud", "28800"} << 2048;
        QTest::newRow("4096 pixels paced") << QStringList{"--baud", "115200"} << 4096;
        QTest::newRow("the whole reply in one burst") << QStringList{} << 4096;
        QTest::newRow("64-byte pieces at line speed")
            << QStringList{"--chunk", "64", "--baud", "115200"} << 2048;
        // 4102 bytes take 2.1 s at 19200 baud, longer than the 2 s of
        // silence: the deadline counts from the latest byte, not the first.
        QTest::newRow("a reply longer on the wire than the silence deadline")
            << QStringList{"--baud", "19200"} << 2048;
    }
    void shotsOfAnExpectedSize()
    {
        QFETCH(QStringList, simArgs);
        QFETCH(int, pixels);
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        QVERIFY(sim.Start(FSDAQ_ATP_SIM,
                          QStringList{"--link", root.Path("atp"), "--pixels",
                                      QString::number(pixels), "--start-ms", "20"} +
                              simArgs,
                          root.Path("atp")));
        QSerialPort port(root.Path("atp"));
        QVERIFY(port.open(QIODevice::ReadWrite));
        QVERIFY(port.setBaudRate(115200));
        KELO_ATPLink link(&port);
        QByteArray got;
        for (int shot = 0; shot < 3; ++shot)
        {
            QElapsedTimer t;
            t.start();
            QCOMPARE(link.SendCommand(Hex("1E 00 14")), 0); // 20 ms
            QCOMPARE(link.RecvData(got, 20, 0x1E), 0);
            // A burst is not held back to the line's nominal speed (8199
            // bytes take 712 ms at 115200 baud), not even the part that
            // the pseudo-terminal hands over after its first 4 KB (356 ms).
            if (simArgs.isEmpty())
                QVERIFY2(t.elapsed() < 300, qPrintable(QString::number(t.elapsed())));
            QCOMPARE(link.ParseData(got), 0);
            QCOMPARE(got.size(), 1 + 2 * pixels);
            QCOMPARE(ATPFrame::ByteAt(got, 0), quint8(0));
        }
    }

    // A hung-up line polls readable and reads nothing: the wait naps
    // between looks instead of spinning until its deadline.
    void hungUpLineDoesNotSpin()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        QVERIFY(
            sim.Start(FSDAQ_ATP_SIM,
                      {"--link", root.Path("atp"), "--vanish-after", "1", "--vanish-for", "60000"},
                      root.Path("atp")));
        QSerialPort port(root.Path("atp"));
        QVERIFY(port.open(QIODevice::ReadWrite));
        KELO_ATPLink link(&port);
        QByteArray got;
        QCOMPARE(link.SendCommand(Hex("03")), 0);
        QCOMPARE(link.RecvData(got, 0, 0x03), 0);
        // The simulator hangs the line up after its answer. No events are
        // processed meanwhile: the port object must not learn of it.
        const int fd = static_cast<int>(port.handle());
        const auto hungUp = [fd] {
            struct pollfd p = {fd, POLLIN, 0};
            return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
        };
        for (int i = 0; i < 250 && !hungUp(); ++i)
            QThread::msleep(20);
        QVERIFY(hungUp());
        char buf[16];
        QCOMPARE(::read(fd, buf, sizeof buf), ssize_t(0)); // readable, and nothing in it
        LineIntake intake(&port);
        QElapsedTimer t;
        t.start();
        QCOMPARE(intake.Fill(buf, 0, sizeof buf, 500, true), 0);
        // A look and a 10 ms nap at most every 10 ms, however busy the machine.
        const qint64 llBound = t.elapsed() / 4 + 10;
        QVERIFY2(
            intake.Wakeups() <= llBound,
            qPrintable(QString("%1 wake-ups in %2 ms").arg(intake.Wakeups()).arg(t.elapsed())));
    }

    // Two seconds of silence before a reply begins; five inside one, as long
    // as any single wait for the rest of a reply may last.
    void defaultTimingBySilence()
    {
        const ATPLinkTiming t;
        QCOMPARE(t.iHeaderSilenceMS, 2000);
        QCOMPARE(t.iBodySilenceMS, 5000);
    }

    // A reply that comes after its exchange gave up is not the next one's answer.
    void staleReplyIsDiscarded()
    {
        TestSupport::ScriptedAtpDevice dev([](int cmd, const QByteArray&) {
            if (cmd == 0x43)
                QThread::msleep(200); // answers after the link stopped waiting
            return TestSupport::ScriptedAtpDevice::Reply(cmd, QByteArray(1, char(cmd)));
        });
        QSerialPort port(dev.PortPath());
        QVERIFY(port.open(QIODevice::ReadWrite));
        KELO_ATPLink link(&port);
        link.SetTiming(AtpTest::FastTiming());
        TestSupport::LogCapture log;
        QByteArray got;
        QCOMPARE(link.SendCommand(Hex("43")), 0);
        QCOMPARE(link.RecvData(got), 1);
        QTest::qWait(300); // the late reply is now on the line
        QCOMPARE(link.SendCommand(Hex("44")), 0);
        QCOMPARE(link.RecvData(got), 0);
        QCOMPARE(link.ParseData(got), 0);
        QCOMPARE(got, Hex("44"));
        QVERIFY2(log.Contains("Discarded 7 stale bytes"), qPrintable(log.Lines().join(" | ")));
    }

    // A device that sends each spectrum twice, the copy right behind it (in
    // the same write): every shot's answer is its own, never the copy of the
    // one before. A copy that comes after the next shot's command is not told
    // apart from its reply: the protocol carries no shot number.
    void duplicatedRepliesAreNotTheNextShots_data()
    {
        QTest::addColumn<int>("pixels");
        QTest::newRow("100 pixels") << 100;
    }
    void duplicatedRepliesAreNotTheNextShots()
    {
        QFETCH(int, pixels);
        std::atomic<int> shots{0};
        TestSupport::ScriptedAtpDevice dev([&](int cmd, const QByteArray&) {
            const QByteArray one = TestSupport::ScriptedAtpDevice::Reply(
                cmd, cmd == 0x1E ? AtpTest::Spectrum(pixels, ++shots) : AtpTest::Word(1));
            return one + one; // the fence's reply too
        });
        QSerialPort port(dev.PortPath());
        QVERIFY(port.open(QIODevice::ReadWrite));
        KELO_ATPLink link(&port);
        link.SetTiming(AtpTest::FastTiming());
        for (int shot = 1; shot <= 6; ++shot)
        {
            QCOMPARE(link.SendCommand(Hex("1E 00 01")), 0);
            QByteArray got;
            QCOMPARE(link.RecvData(got, 1, 0x1E), 0);
            QCOMPARE(link.ParseData(got), 0);
            QCOMPARE(got, AtpTest::Spectrum(pixels, shot));
        }
    }

    // The header deadline waits out the device's own work before the silence.
    void headerWaitsForTheDevicesWork()
    {
        TestSupport::ScriptedAtpDevice dev([](int cmd, const QByteArray&) {
            QThread::msleep(250);
            return TestSupport::ScriptedAtpDevice::Reply(cmd, Hex("00"));
        });
        QSerialPort port(dev.PortPath());
        QVERIFY(port.open(QIODevice::ReadWrite));
        KELO_ATPLink link(&port);
        link.SetTiming(AtpTest::FastTiming());
        QByteArray got;
        QCOMPARE(link.SendCommand(Hex("1E 00 FA")), 0);
        QCOMPARE(link.RecvData(got, 250), 0);
    }

    // A device that integrates for 20 ms and answers at once after that, but
    // for one reply 600 ms late early on: the shots after it are back at the
    // device's own pace (its work and a loaded machine's margin, not the late
    // reply's time), and a prompt shot never sleeps past its reply.
    void oneLateReplyDelaysNoLaterShot()
    {
        const int kWorkMS = 20;
        std::atomic<int> shots{0};
        TestSupport::ScriptedAtpDevice dev([&](int cmd, const QByteArray&) {
            QThread::msleep(kWorkMS);
            if (++shots == 3)
                QThread::msleep(600);
            return TestSupport::ScriptedAtpDevice::Reply(cmd, AtpTest::Spectrum(512, 1000));
        });
        QSerialPort port(dev.PortPath());
        QVERIFY(port.open(QIODevice::ReadWrite));
        KELO_ATPLink link(&port);
        QList<qint64> took;
        for (int i = 0; i < 12; ++i)
        {
            QElapsedTimer t;
            t.start();
            QCOMPARE(link.SendCommand(Hex("1E 00 14")), 0);
            QByteArray got;
            QCOMPARE(link.RecvData(got, kWorkMS, 0x1E), 0);
            took << t.elapsed();
        }
        QVERIFY2(took[2] >= 600, qPrintable(QString::number(took[2])));
        for (int i = 3; i < took.size(); ++i)
            QVERIFY2(took[i] < kWorkMS + 300,
                     qPrintable(QString("shot %1 took %2 ms").arg(i).arg(took[i])));
    }

    // A spectrum nobody asked for, left in the kernel before a shot (no
    // event loop ran meanwhile, so the port object has not seen it): the
    // look before the shot finds it, and the shot returns its own answer.
    // A 1 ms shot: its timing alone cannot tell the stale frame apart.
    void staleSpectrumInTheKernelIsNotTheNextShots()
    {
        TestSupport::MarkedAtpDevice::Options o;
        o.iPixels = 64;
        o.plan = [](int shot) { return TestSupport::ShotPlan{-1, shot == 1 ? 30 : -1, 0}; };
        TestSupport::MarkedAtpDevice dev(o);
        QSerialPort port(dev.PortPath());
        QVERIFY(port.open(QIODevice::ReadWrite));
        KELO_ATPLink link(&port);
        link.SetTiming(AtpTest::FastTiming());
        QByteArray got;
        for (int shot = 1; shot <= 2; ++shot)
        {
            QCOMPARE(link.SendCommand(Hex("1E 00 01")), 0);
            QCOMPARE(link.RecvData(got, 1, 0x1E), 0);
            QCOMPARE(link.ParseData(got), 0);
            QCOMPARE(MarksOfReply(got).iShot, shot);
            QThread::msleep(200); // the unasked frame comes 30 ms after the first reply
        }
        QVERIFY(link.FencesSent() >= 1);
    }

    // The body deadline is silence, restarted by every byte: a reply whose
    // wire time (2 s at 19200 baud) is twice the silence allowed comes whole.
    void aReplyLongerOnTheWireThanTheBodySilence()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        QVERIFY(sim.Start(FSDAQ_ATP_SIM,
                          {"--link", root.Path("atp"), "--pixels", "2048", "--baud", "19200"},
                          root.Path("atp")));
        QSerialPort port(root.Path("atp"));
        QVERIFY(port.open(QIODevice::ReadWrite));
        QVERIFY(port.setBaudRate(115200));
        KELO_ATPLink link(&port);
        ATPLinkTiming timing;
        timing.iHeaderSilenceMS = 1000;
        timing.iBodySilenceMS = 1000;
        link.SetTiming(timing);
        QElapsedTimer t;
        t.start();
        QCOMPARE(link.SendCommand(Hex("1E 00 14")), 0);
        QByteArray got;
        QCOMPARE(link.RecvData(got, 20, 0x1E), 0);
        QVERIFY2(t.elapsed() >= 2000, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(link.ParseData(got), 0);
        QCOMPARE(got.size(), 1 + 2 * 2048);
    }

    // A shot's reply that begins sooner than its exposure can end is not its
    // answer (a copy, a frame unasked): refused, said once, and the wait goes
    // on for the answer, which comes in order.
    void replySoonerThanItsExposureIsRefused()
    {
        TestSupport::MarkedAtpDevice::Options o;
        o.iPixels = 64;
        o.plan = [](int) {
            return TestSupport::ShotPlan{3, -1, 0};
        }; // a copy 3 ms after the next shot's command
        TestSupport::MarkedAtpDevice dev(o);
        QSerialPort port(dev.PortPath());
        QVERIFY(port.open(QIODevice::ReadWrite));
        KELO_ATPLink link(&port);
        link.SetTiming(AtpTest::FastTiming());
        TestSupport::LogCapture log;
        QByteArray got;
        for (int shot = 1; shot <= 5; ++shot)
        {
            QCOMPARE(link.SendCommand(Hex("1E 00 32")), 0); // 50 ms
            QCOMPARE(link.RecvData(got, 50, 0x1E), 0);
            QCOMPARE(link.ParseData(got), 0);
            QCOMPARE(MarksOfReply(got).iShot, shot);
        }
        // A copy before every shot after the first, unless the fence that
        // follows a refusal took it.
        QVERIFY2(link.EarlyFramesRefused() >= 2,
                 qPrintable(QString::number(link.EarlyFramesRefused())));
        QVERIFY(log.Count("an older exchange's or unasked, refused") <= 2);
    }
};

QTEST_GUILESS_MAIN(TestAtpLink)
#include "test_atp_link.moc"
