// A pseudo-terminal pair whose device side is published as a symlink, so that
// a program opens the link as if it were a serial port.
#pragma once

#include <string>

namespace fsdaqsim
{
class PtyEndpoint
{
public:
    PtyEndpoint() = default;
    ~PtyEndpoint();
    PtyEndpoint(const PtyEndpoint&) = delete;
    PtyEndpoint& operator=(const PtyEndpoint&) = delete;

    // Opens a new pair, makes the device side raw and points `link` at it.
    bool Open(const std::string& link, std::string* error);
    // Closes the controller side (the reader sees an I/O error) and the link.
    void Close();

    int Fd() const { return m_master; }
    const std::string& DevicePath() const { return m_slavePath; }

    // Writes all bytes; with baud > 0 paces them as a line (10 bits per byte).
    // With chunkBytes > 0 they go out in pieces of that size (at 115200 baud
    // when no rate is given). False when the write failed or a stop was asked.
    bool WriteAll(const void* data, size_t n, int baud, int chunkBytes = 0);
    // Discards what was written but not yet read by the other side.
    void DiscardUnread();
    // Bytes written by us and not yet read by the other side.
    int Unread() const;

private:
    int m_master = -1;
    int m_slaveKeep = -1; // keeps the device side alive while nobody has it open
    std::string m_slavePath;
    std::string m_link;
};
} // namespace fsdaqsim
