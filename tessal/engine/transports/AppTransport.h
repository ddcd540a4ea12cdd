#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "common/base/TessalSemaphore.h"
#include "tessal/engine/transports/NetworkDeviceCallback.h"
#include "tessal/transport/udp/IDatagramSocketConnection.h"

// A group's datagram connection carried by the application instead of
// sockets: every start, stop, send and read goes through the callback of the
// application network device it was made for (Engine::
// createDatagramSocketConnection). Sends call the application at once, on the
// sender's thread; one reader thread ("appTransRdr") per start reads through
// the callback (500 ms time-out per read) and hands each datagram to the
// receiver. The addresses, ports and other settings of the base are kept but
// mean nothing here.
//
// Threads: the owner (the group, on "engineMainQ") starts, stops and sends;
// start blocks until the reader runs, stop until it has ended (at most one
// read time-out when the application honours it). The running flag is the
// only state shared with the reader, apart from the two signals. The receive
// buffer and the oversize-warning time belong to the reader (or to a caller
// of receiveOnce while no reader runs).
class AppTransport : public IDatagramSocketConnection {
public:
    static constexpr size_t kReceiveCapacity = 4096;
    static constexpr int32_t kReadTimeoutMs = 500;
    // An application that claims more bytes than the buffer holds is told at
    // most this often.
    static constexpr int64_t kOversizeWarningIntervalMs = 30000;

    AppTransport(const char* constructionName, int queueKind, IPacketReceiver* receiver, uint64_t connectionId,
                 int16_t deviceId, TessalNetworkDeviceCallback callback);
    // The transport must be stopped first (the engine's destroy does it).
    ~AppTransport() override;

    // True when running: at once when it already is, otherwise once the
    // application accepted the start (0) and the reader runs.
    bool start() override;
    // True; tells the application (operation 1) and joins the reader when
    // running, does nothing otherwise.
    bool stop() override;
    // Writes the packet's bytes through the application (operation 2) and
    // gives the packet back to its pool; the result is not looked at.
    void enqueue(IPooledPacket* packet) override;
    // Not carried: logged only. The caller keeps its reference.
    void enqueue(ReferencedBuffer* buffer) override;
    // Nothing is ever queued.
    bool isQueueEmpty() override;
    // One read through the application into the receive buffer; a positive
    // count within the buffer goes to sink. The application's result.
    int receiveOnce(IDatagramSink* sink, int32_t timeoutMs) override;

    int16_t getDeviceId() const { return _deviceId; }
    bool isRunning() const { return _running.load(std::memory_order_acquire); }

private:
    void readerThread();
    // The count a read gave, or 0 when it claims more than the buffer holds
    // (warned at most once per kOversizeWarningIntervalMs).
    size_t usableReadCount(int32_t result);

    const int16_t _deviceId;
    const TessalNetworkDeviceCallback _callback;
    uint8_t _receiveBuffer[kReceiveCapacity] = {};
    std::atomic<bool> _running{false};
    TessalSemaphore _started;
    TessalSemaphore _stopped;
    std::thread _reader;  // owner's
    int64_t _lastOversizeWarningMs = 0;
    bool _oversizeWarned = false;
};
