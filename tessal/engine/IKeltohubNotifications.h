#pragma once

#include <cstdint>

// Router-link events, raised by the engine's link intake on "engineMainQ"
// straight to the Keltohub subscriber (the flat API's adapter).
//
// The order of the operations is part of the interface: keep it.
class IKeltohubNotifications {
public:
    virtual ~IKeltohubNotifications() = default;

    virtual void onKhLeafConnecting(const char* id, const char* detail) = 0;
    virtual void onKhLeafPausingConnectionAttempt(const char* id, const char* detail) = 0;
    virtual void onKhLeafConnected(const char* id, const char* detail) = 0;
    virtual void onKhLeafDisconnected(const char* id, const char* detail) = 0;
    virtual void onKhLeafRoundtripReport(const char* id, uint32_t rtMs, uint32_t rating, const char* detail) = 0;
};
