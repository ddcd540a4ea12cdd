#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class IDatagramSink;
class IPacketReceiver;
class IPooledPacket;
class ReferencedBuffer;

// The transport side of a datagram connection: addresses, ports, interface,
// priority, TTL, receive and transmit switches, start and stop, and the send
// queue. Implemented by UdpSocketConnection and by the application transport;
// groups, discovery and the election talk to their transports through it.
//
// The order of the virtual operations is part of the contract with every
// transport and user of the system: keep it.
//
// Threads: the owner (an executor) configures, starts, stops, enqueues and
// tests the queue. Setters must be called before start; the values are plain
// members read by the transport's threads once started. The receive and
// transmit switches are atomics, since they are read on every datagram.
class IDatagramSocketConnection {
public:
    // One further destination of every datagram sent to the transmit address.
    struct AdditionalAddress {
        std::string address;
        int port = 0;
        struct sockaddr_storage resolved {};  // filled by the transport at start
        socklen_t resolvedLength = 0;         // 0 while not resolved
    };

    // queueKind 0: the send queue carries pooled packets; any other value:
    // ReferencedBuffers. A null constructionName reads "?".
    IDatagramSocketConnection(const char* constructionName, int queueKind, IPacketReceiver* receiver,
                              uint64_t connectionId);
    virtual ~IDatagramSocketConnection();

    IDatagramSocketConnection(const IDatagramSocketConnection&) = delete;
    IDatagramSocketConnection& operator=(const IDatagramSocketConnection&) = delete;

    // Texts: null is taken as empty.
    virtual void setNicName(const char* name);
    virtual void setRxAddress(const char* address);
    virtual void setRxPort(int port);
    virtual void setTxAddress(const char* address);
    virtual void setTxPort(int port);
    virtual void setTxPriority(int priority);
    virtual void setTtl(int ttl);
    virtual void setMulticastRejoinSecs(int secs);
    // Leading bytes of a queued ReferencedBuffer that are not sent.
    virtual void setTxBufferOffset(uint64_t offset);
    // The owner's tag; the connection itself does not use it.
    virtual void setUserTag(uint16_t tag);
    virtual uint16_t getUserTag();
    virtual void setName(const char* name);
    virtual std::string getName();

    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual void enqueue(IPooledPacket* packet) = 0;
    virtual void enqueue(ReferencedBuffer* buffer) = 0;
    virtual bool isQueueEmpty() = 0;

    // One read on behalf of the caller, waiting at most timeoutMs: a datagram
    // read goes to sink. Only the application transport does it; -1 here.
    virtual int receiveOnce(IDatagramSink* sink, int32_t timeoutMs);

    // Off: nothing is queued for sending.
    virtual void setTxEnabled(bool enabled);
    // Off: no multicast membership is taken and datagrams are read and
    // discarded.
    virtual void setRxEnabled(bool enabled);

    // "rxAddress:rxPort/txAddress:txPort".
    virtual std::string describe();

    // The current descriptors; -1 here.
    virtual int getRxSocket();
    virtual int getTxSocket();

    // Appends an entry; it is resolved when the transport starts.
    virtual void addAdditionalAddress(const char* address, int port);
    // Replaces the contents of out with (address, port) of every entry.
    virtual void getAdditionalAddresses(std::vector<std::pair<std::string, int>>& out);
    // True when address is non-empty and equals the transmit address or one of
    // the additional addresses.
    virtual bool isOwnTxAddress(const char* address);

    // Datagrams handed to this connection for sending that it discarded
    // instead (queue overflow, a failed send, released unsent), since it was
    // created; any thread. 0 here.
    virtual uint64_t getDropCount();

    // Takes over count pooled packets, in order, as count calls of
    // enqueue(IPooledPacket*) would; here it makes them. A transport with a
    // sender thread overrides it to wake that thread once for all of them.
    // Appended last: the operations above keep their places.
    virtual void enqueueBatch(IPooledPacket* const* packets, size_t count);

    // Tag of every log line of the connection.
    const std::string& getLogTag() const { return _logTag; }
    const std::string& getConstructionName() const { return _constructionName; }
    int getQueueKind() const { return _queueKind; }
    uint64_t getConnectionId() const { return _connectionId; }

protected:
    // At most 255 characters.
    void setLogTag(const std::string& tag);

    std::string _logTag;
    uint16_t _userTag = 0;
    std::string _name;
    std::string _constructionName;
    const int _queueKind;
    IPacketReceiver* const _receiver;  // not owned
    const uint64_t _connectionId;
    std::string _nicName;
    std::string _rxAddress;
    std::string _txAddress;
    int _rxPort = -1;
    int _txPort = -1;
    int _multicastRejoinSecs = 30;
    int _txPriority = 3;
    int _ttl = -1;  // multicast or unicast TTL when above 0; the system's otherwise
    uint64_t _txBufferOffset = 0;
    std::vector<AdditionalAddress> _additionalAddresses;
    std::atomic<bool> _txEnabled{true};
    std::atomic<bool> _rxEnabled{true};
};
