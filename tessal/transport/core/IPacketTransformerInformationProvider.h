#pragma once

// What a transport may ask of the object it carries packets for about how
// those packets are transformed (encrypted) before they reach it. No
// transport of the system uses the answer yet, and groups give none.
struct PacketTransformerInformation;

class IPacketTransformerInformationProvider {
public:
    virtual ~IPacketTransformerInformationProvider() = default;

    // Null when the provider has nothing to tell.
    virtual const PacketTransformerInformation* getPacketTransformerInformation() = 0;
};
