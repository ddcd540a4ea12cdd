#pragma once

// Bridge events, raised by the engine's bridge tasks on "engineMainQ" straight
// to the bridge subscriber (the flat API's adapter). detail of the first two is
// {"id","status"}; the deletion passes a null detail.
//
// The order of the operations is part of the interface: keep it.
class IBridgeNotifications {
public:
    virtual ~IBridgeNotifications() = default;

    virtual void onBridgeCreated(const char* id, const char* detail) = 0;
    virtual void onBridgeCreateFailed(const char* id, const char* detail) = 0;
    virtual void onBridgeDeleted(const char* id, const char* detail) = 0;
};
