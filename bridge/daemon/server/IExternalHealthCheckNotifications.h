#pragma once

// The sink of the external health-check responder: told once for every
// connection the responder accepts. Called on the responder's "extHcAcceptor"
// thread, so an implementation must be cheap and thread-safe.
class IExternalHealthCheckNotifications {
public:
    virtual ~IExternalHealthCheckNotifications() = default;
    virtual void onExternalHealthCheck() = 0;
};
