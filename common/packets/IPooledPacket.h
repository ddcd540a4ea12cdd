#pragma once

#include <cstdint>

#include "common/base/IBuffer.h"
#include "common/base/SmartBuffer.h"
#include "common/pools/IPooledObject.h"

namespace Crypto {
class Transformer;
}

// A pooled packet: its bytes (IBuffer) and its pool membership (IPooledObject).
// One user holds a packet at a time; a packet handed to a transport for sending
// is released by the transport after the send.
class IPooledPacket : public IBuffer, public IPooledObject {
public:
    // Hands out packets of the kinds below from its pools.
    class IAllocator {
    public:
        enum PacketKind_t : int32_t { pkRtp = 0, pkBlob = 1 };

        virtual ~IAllocator() = default;

        // Null for any other kind, or when the pool refuses.
        virtual IPooledPacket* allocatePacket(int32_t kind) = 0;
    };

    // Replaces the packet's bytes with their encrypted form (the transformer's
    // IV field, then the ciphertext), using scratch as the working area; the
    // caller keeps scratch and reuses it across packets. False, with the
    // packet unchanged, when there is no transformer, the scratch area is fixed
    // and too small, or the encryption fails.
    virtual bool encryptInto(Crypto::Transformer* transformer, SmartBuffer<uint8_t>& scratch) = 0;
};
