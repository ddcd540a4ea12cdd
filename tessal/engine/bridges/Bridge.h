#pragma once

#include "common/base/ReferenceCountedObject.h"
#include "config/Bridge.h"

// The engine's record of one bridge: a full copy of the bridge as read. Its
// enabled and active flags are kept but never consulted by the engine: a
// stored bridge takes part in loop tests and target computation whatever they
// say. Created with no reference; the engine holds one while it stores it.
// Used on "engineMainQ" only.
class Bridge : public ReferenceCountedObject {
public:
    Bridge() = default;

    // Copies every field; result (may be null) becomes 0. Always true.
    bool configure(const ConfigurationObjects::Bridge& config, int* result);

    const ConfigurationObjects::Bridge& getConfig() const { return _config; }

protected:
    ~Bridge() override = default;

private:
    ConfigurationObjects::Bridge _config;
};
