#pragma once

#include <cstddef>
#include <cstdint>

class Leaf;

// The owner of a stream registered on a router link (a group). The link
// names the stream by the client token its registration returned (never 0
// here). Every call comes on the link's executor "leafQ": an owner only
// copies and posts work to its own executor, and never waits for the link.
//
// The order of the operations is part of the contract between the router
// link and the stream owners: keep it.
class IStreamNotifications {
public:
    enum DisconnectedReason_t : int32_t {
        NoReason = 0,       // never sent by the link
        NoLink = 1,         // the link to the router was lost
        Unregistered = 2,   // the owner unregistered the stream
        NotAllowed = 3,     // the router answered "NotAllowed"
        GeneralDenial = 4,  // the router refused with any other result
    };

    virtual ~IStreamNotifications() = default;

    // The router accepted the stream's registration.
    virtual void onStreamConnected(Leaf* leaf, uint16_t streamId) = 0;
    virtual void onStreamDisconnected(Leaf* leaf, uint16_t streamId, DisconnectedReason_t reason) = 0;
    // One stream packet; the bytes are valid only during the call.
    virtual void onStreamPacketReceived(Leaf* leaf, uint16_t streamId, const uint8_t* bytes, size_t size) = 0;
};
