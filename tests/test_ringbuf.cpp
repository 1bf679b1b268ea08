/*
 * Checks the ring buffer's index arithmetic on arrays of ten bytes or one, small enough to follow
 * each wrap by hand. Some tests set the read and write indexes directly to reach a wrap without
 * filling the buffer first. Events are gathered through a plain callback into a global list that
 * init() and cleanup() renew around each test.
 */
#include <QtTest>

#include "GPS/ringbuf.h"
#include "TestSupport.h"

namespace
{
struct Events
{
    QList<QPair<int, int>> seen;
};
// The callback has no argument for user data, so Record() finds its list through this global.
Events* g_events = nullptr;
void Record(ringbuf_t*, ringbuf_evt_type_t evt, size_t bp)
{
    g_events->seen << qMakePair(int(evt), int(bp));
}

// A 10-byte buffer with both indexes at `at`.
void Place(ringbuf_t& rb, uint8_t* storage, size_t at)
{
    QVERIFY(ringbuf_init(&rb, storage, 10));
    // Equal indexes mean an empty buffer, wherever they stand.
    rb.r = rb.w = at;
}
} // namespace

class TestRingbuf : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls init() before and cleanup() after each test function and data row, so no
    // events carry over.
    void init() { g_events = new Events; }
    void cleanup() { delete g_events; }

    void tenBytesHoldNine()
    {
        uint8_t s[10];
        ringbuf_t rb;
        QVERIFY(ringbuf_init(&rb, s, 10));
        const char data[] = "0123456789";
        // One byte stays unused: with all ten filled, w would come round to r and the buffer would
        // look empty.
        QCOMPARE(ringbuf_write(&rb, data, 10), size_t(9));
        QCOMPARE(ringbuf_get_full(&rb), size_t(9));
        QCOMPARE(ringbuf_get_free(&rb), size_t(0));
        ringbuf_set_evt_fn(&rb, Record);
        QCOMPARE(ringbuf_write(&rb, data, 1), size_t(0)); // full: no event
        QVERIFY(g_events->seen.isEmpty());
    }

    void writeWrapsAtIndex7()
    {
        uint8_t s[10] = {};
        ringbuf_t rb;
        Place(rb, s, 7);
        QCOMPARE(ringbuf_write(&rb, "abcde", 5), size_t(5));
        // From index 7 three bytes fill 7 to 9 and two go to 0 and 1, so w ends at (7 + 5) - 10 =
        // 2.
        QCOMPARE(rb.w, size_t(2));
        QCOMPARE(QByteArray(reinterpret_cast<char*>(s + 7), 3), QByteArray("abc"));
        QCOMPARE(QByteArray(reinterpret_cast<char*>(s), 2), QByteArray("de"));
        char out[5];
        QCOMPARE(ringbuf_read(&rb, out, 5), size_t(5));
        QCOMPARE(QByteArray(out, 5), QByteArray("abcde"));
        QCOMPARE(rb.r, size_t(2));
    }

    void writeEndingAtTheEndLeavesW0()
    {
        uint8_t s[10];
        ringbuf_t rb;
        Place(rb, s, 4);
        QCOMPARE(ringbuf_write(&rb, "123456", 6), size_t(6));
        // 4 + 6 = 10 is one past the array, so w must already be 0 and not wait at 10 for the next
        // write.
        QCOMPARE(rb.w, size_t(0));
    }

    void linearLengths_data()
    {
        QTest::addColumn<int>("r");
        QTest::addColumn<int>("w");
        QTest::addColumn<int>("readLen");
        QTest::addColumn<int>("writeLen");
        // Ten bytes lie ahead of w, but filling them would bring w back to r at 0, so 9 may be
        // written. Empty at 5, the five bytes up to the end can all be used.
        QTest::newRow("empty at 0") << 0 << 0 << 0 << 9;
        QTest::newRow("empty at 5") << 5 << 5 << 0 << 5;
        QTest::newRow("w above r") << 2 << 6 << 4 << 4;
        // Reading runs from 7 to the end, 3 bytes. Writing covers 3 to 5, and index 6 stays free
        // to keep w off r.
        QTest::newRow("r above w") << 7 << 3 << 3 << 3;
    }
    void linearLengths()
    {
        QFETCH(int, r);
        QFETCH(int, w);
        QFETCH(int, readLen);
        QFETCH(int, writeLen);
        uint8_t s[10];
        ringbuf_t rb;
        QVERIFY(ringbuf_init(&rb, s, 10));
        rb.r = r;
        rb.w = w;
        QCOMPARE(int(ringbuf_get_linear_block_read_length(&rb)), readLen);
        QCOMPARE(int(ringbuf_get_linear_block_write_length(&rb)), writeLen);
        QCOMPARE(ringbuf_get_linear_block_read_address(&rb), static_cast<void*>(s + r));
        QCOMPARE(ringbuf_get_linear_block_write_address(&rb), static_cast<void*>(s + w));
    }

    void peekSkipAdvanceAndEvents()
    {
        uint8_t s[10];
        ringbuf_t rb;
        QVERIFY(ringbuf_init(&rb, s, 10));
        ringbuf_set_evt_fn(&rb, Record);
        QCOMPARE(ringbuf_skip(&rb, 3), size_t(0)); // empty: still an event with 0
        ringbuf_write(&rb, "hello", 5);
        char out[8] = {};
        QCOMPARE(ringbuf_peek(&rb, 5, out, 3), size_t(0)); // skip = stored bytes
        QCOMPARE(ringbuf_peek(&rb, 2, out, 8), size_t(3));
        QCOMPARE(QByteArray(out, 3), QByteArray("llo"));
        QCOMPARE(ringbuf_skip(&rb, 2), size_t(2));
        // Five bytes stored less two skipped leaves 3, so 9 - 3 = 6 are free and an advance of 20
        // is cut to 6.
        QCOMPARE(ringbuf_advance(&rb, 20), size_t(6)); // limited to the free bytes
        ringbuf_reset(&rb);
        QCOMPARE(ringbuf_get_full(&rb), size_t(0));
        // The two peeks leave no entry, since looking moves no index. Skip and advance report as
        // READ and WRITE with the count they achieved.
        const QList<QPair<int, int>> expected = {{RINGBUF_EVT_READ, 0},
                                                 {RINGBUF_EVT_WRITE, 5},
                                                 {RINGBUF_EVT_READ, 2},
                                                 {RINGBUF_EVT_WRITE, 6},
                                                 {RINGBUF_EVT_RESET, 0}};
        QCOMPARE(g_events->seen, expected);
    }

    void notReadyAfterFree()
    {
        uint8_t s[10];
        ringbuf_t rb;
        QVERIFY(ringbuf_init(&rb, s, 10));
        ringbuf_write(&rb, "ab", 2);
        ringbuf_free(&rb);
        char out[2];
        // After ringbuf_free, calls must return 0 or null without touching the storage.
        QCOMPARE(int(ringbuf_is_ready(&rb)), 0);
        QCOMPARE(ringbuf_write(&rb, "x", 1), size_t(0));
        QCOMPARE(ringbuf_read(&rb, out, 2), size_t(0));
        QCOMPARE(ringbuf_peek(&rb, 0, out, 2), size_t(0));
        QCOMPARE(ringbuf_get_full(&rb), size_t(0));
        QCOMPARE(ringbuf_get_free(&rb), size_t(0));
        QCOMPARE(ringbuf_skip(&rb, 1), size_t(0));
        QCOMPARE(ringbuf_advance(&rb, 1), size_t(0));
        QVERIFY(!ringbuf_get_linear_block_read_address(&rb));
        QVERIFY(!ringbuf_get_linear_block_write_address(&rb));
        QCOMPARE(int(ringbuf_is_ready(nullptr)), 0);
        QCOMPARE(int(ringbuf_init(&rb, nullptr, 10)), 0);
        QCOMPARE(int(ringbuf_init(&rb, s, 0)), 0);
    }

    void sizeOneHoldsNothing()
    {
        uint8_t s[1];
        ringbuf_t rb;
        QVERIFY(ringbuf_init(&rb, s, 1));
        // The single byte is the one that has to stay unused, so the capacity is 0.
        QCOMPARE(ringbuf_write(&rb, "x", 1), size_t(0));
        QCOMPARE(ringbuf_get_free(&rb), size_t(0));
    }
};

QTEST_GUILESS_MAIN(TestRingbuf)
#include "test_ringbuf.moc"
