#pragma once

#include <cstddef>
#include <cstdint>

class ReferencedBuffer;

// The sink side of a datagram transport (a UDP connection, the router link's
// shared-key UDP path, an application transport). Every call comes on the
// transport's own reader thread, so a receiver only copies, counts and posts
// work to its own executor; it must never block there.
//
// Each call carries the connection id the receiver gave the transport when it
// was created, so one receiver can tell several transports apart.
//
// The order of the operations is part of the contract with every transport
// and receiver of the system: keep it.
class IPacketReceiver {
public:
    virtual ~IPacketReceiver() = default;

    // The transport has set up its sockets and is receiving.
    virtual void onPacketReceiverConnected(uint64_t connectionId) = 0;

    // One set-up attempt failed; the transport will try again.
    virtual void onPacketReceiverConnectFailed(uint64_t connectionId) = 0;

    // A receive run ended; also reported once more when the transport's
    // reader ends, connected or not.
    virtual void onPacketReceiverDisconnected(uint64_t connectionId) = 0;

    // One datagram, in the buffer this receiver returned from
    // onPacketReceiverAllocateReferencedBuffer: its data part holds the
    // datagram, its side data the sender's address as a 128-byte
    // sockaddr_storage. The receiver owns that reference from here on and
    // releases it when done. The transport ignores the result.
    virtual int onPacketReceived(uint64_t connectionId, ReferencedBuffer* buffer) = 0;

    // A buffer with one reference, from the receiver's own pool, holding a
    // copy of count bytes; null when it cannot, which drops the datagram.
    virtual ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t connectionId, const uint8_t* bytes,
                                                                       size_t count) = 0;

    // Datagrams the transport read together, in arrival order, each in a
    // buffer as onPacketReceived gets it; the receiver owns every reference.
    // A receiver that posts work overrides it to post once per batch; by
    // default each is handed to onPacketReceived in turn.
    virtual void onPacketsReceived(uint64_t connectionId, ReferencedBuffer* const* buffers, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            onPacketReceived(connectionId, buffers[i]);
        }
    }
};
