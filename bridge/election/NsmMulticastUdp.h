#pragma once

// The election wire: one UDP multicast group, a receive and a transmit
// socket, and a libevent loop on a thread of its own ("nsm-udp-ev") that
// reads datagrams and hands them to a packet receiver. The loop also leaves
// and joins the group again every rejoin period, so a switch or interface
// that lost the membership gets it back.
//
// The node's own datagrams come back through multicast loopback and are
// dropped here: IPv4 by sender address and port (the interface address and
// the transmit socket's port), IPv6 by the interface identifier half of the
// address and the port. So are datagrams whose destination is not the group.
//
// The receive socket asks for a buffer of kReceiveSocketBufferBytes. Each
// readable event takes up to kReadBatch datagrams with one recvmmsg, so
// that a flood at the port costs the loop one system call per batch rather
// than two per datagram (the wait and the read); each datagram is then
// handled alone, in the order the socket had them.
//
// Threads: start, stop and the membership calls belong to the owner; send may
// come from any thread (serialised by _txLock); the receive buffer, the
// events and the receiver are the loop thread's while running. Log tag
// "nsm.udp".

#include "tessal/transport/core/IPacketReceiver.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct event;
struct event_base;

namespace nsm {

class NsmMulticastUdp {
public:
    static constexpr size_t kReceiveBufferBytes = 4096;
    static constexpr size_t kReadBatch = 32;
    // The receive socket's buffer asked for (the system caps it).
    static constexpr size_t kReceiveSocketBufferBytes = 4 * 1024 * 1024;
    static constexpr int kDefaultRejoinSecs = 30;

    NsmMulticastUdp() = default;
    NsmMulticastUdp(const NsmMulticastUdp&) = delete;
    NsmMulticastUdp& operator=(const NsmMulticastUdp&) = delete;
    ~NsmMulticastUdp();

    // Opens the sockets on the interface (empty: the first interface that is
    // up, not loopback and multicast-capable), joins the group, starts the
    // loop thread and tells the receiver it is connected. True when running
    // (also when it already was); on failure it logs why (fatal level),
    // leaves nothing open and returns false. The rejoin period is rejoinSecs
    // (30 when below 1), or 5 s when that is below 2.
    bool start(const std::string& interfaceName, const std::string& address, int port, int ttl, int priority,
               int rejoinSecs, IPacketReceiver* receiver, uint64_t connectionId);

    // One datagram to the group; true when every byte went out. False for no
    // bytes or when not running.
    bool send(const uint8_t* bytes, size_t length);

    bool joinMulticastGroup();
    bool leaveMulticastGroup();
    void rejoinMulticastGroup();

    // Ends the loop, leaves the group, closes both sockets and forgets the
    // receiver. Nothing when not running.
    void stop();

    bool isRunning() const { return _running.load(std::memory_order_acquire); }
    // The interface's address the wire uses (set by start).
    const std::string& getInterfaceAddress() const { return _interfaceAddressText; }

private:
    bool fail(const char* message);
    void closeAll();
    void loopMain();
    void onReadable();
    // One received datagram: dropped when it is the node's own or not for
    // the group, else handed to the receiver. Loop thread.
    void onDatagram(const uint8_t* bytes, size_t length, const struct sockaddr_storage& sender,
                    const struct sockaddr_storage& destination);
    static void readableCallback(int fd, short what, void* self);
    static void rejoinCallback(int fd, short what, void* self);
    static void stopCallback(int fd, short what, void* self);

    struct event_base* _base = nullptr;
    struct event* _readEvent = nullptr;
    struct event* _rejoinEvent = nullptr;
    struct event* _stopEvent = nullptr;  // activated by stop(); breaks the loop from inside it
    int _rxFd = -1;
    int _txFd = -1;
    int _family = AF_INET;
    struct ip_mreq _membership4 {};
    struct ipv6_mreq _membership6 {};
    struct sockaddr_storage _destination {};  // group and port
    socklen_t _destinationLength = 0;
    struct sockaddr_storage _interfaceAddress {};
    std::string _interfaceAddressText;
    uint16_t _txPort = 0;  // network order; the transmit socket's local port
    // The loop thread's receive area: kReadBatch buffers of
    // kReceiveBufferBytes, with a sender address and control data each.
    struct ReceiveSlot {
        uint8_t bytes[kReceiveBufferBytes];
        struct sockaddr_storage sender;
        alignas(struct cmsghdr) uint8_t control[256];
    };
    std::unique_ptr<ReceiveSlot[]> _rxSlots;
    IPacketReceiver* _receiver = nullptr;
    uint64_t _connectionId = 0;
    std::mutex _txLock;
    std::thread _loop;
    std::atomic<bool> _running{false};
    int _rejoinSecs = kDefaultRejoinSecs;
    std::string _interfaceName;
    std::string _address;
    int _port = 0;
};

}  // namespace nsm
