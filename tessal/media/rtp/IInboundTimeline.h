#pragma once

#include <cstdint>
#include <string>

// The group's timeline as an inbound RTP processor tells it about its receive
// event. The engine's timeline implements it. Called on "engineMainQ".
class IInboundTimeline {
public:
    enum EventChange_t : int32_t { ecStarted = 1, ecUpdated = 2 };

    virtual ~IInboundTimeline() = default;

    // kind is an EventChange_t; eventJson the event as its toJsonString() gives it.
    virtual void notifyEventChange(int32_t kind, const std::string& eventJson) = 0;
};
