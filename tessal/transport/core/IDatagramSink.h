#pragma once

#include <cstddef>
#include <cstdint>

// Takes the bytes of one datagram that a transport read on a caller's behalf
// (IDatagramSocketConnection::receiveOnce). The bytes are valid only during
// the call.
class IDatagramSink {
public:
    virtual ~IDatagramSink() = default;

    virtual void onDatagram(const uint8_t* bytes, size_t count) = 0;
};
