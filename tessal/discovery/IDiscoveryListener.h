#pragma once

// What the discovery manager reports to its owner (the engine). Any slot may
// be called from any thread: the asset and group slots from the engine's main
// executor, the two forwarding slots from HTTP fetch threads with the
// discovery lock held. An implementation returns without waiting.
//
// The order of the operations is part of the contract with the engine: keep
// it.
class IDiscoveryListener {
public:
    virtual ~IDiscoveryListener() = default;

    // A talk-group asset: its id (the group's id) and its group document.
    virtual void onAssetDiscovered(const char* id, const char* json) = 0;
    virtual void onAssetRediscovered(const char* id, const char* json) = 0;
    virtual void onAssetUndiscovered(const char* id, const char* json) = 0;

    // A group another node announces: its id and its discovered-group document.
    virtual void onGroupDiscovered(const char* id, const char* json) = 0;
    virtual void onGroupRediscovered(const char* id, const char* json) = 0;
    virtual void onGroupUndiscovered(const char* id, const char* json) = 0;

    // A fetched gateway configuration, to be handed back to the manager the
    // owner holds, on the owner's executor.
    virtual void onForwardOrrelanQueryToActiveDiscoveryManager(const char* document) = 0;
    virtual void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioDocument,
                                                                   const char* gatewayDocument) = 0;
};
