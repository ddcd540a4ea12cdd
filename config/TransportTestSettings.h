#pragma once

// Test and diagnosis settings of a transport direction: packet capture into a
// pcap file and simulated network impairment. Groups hold one of each per
// direction ("rxCapture", "txCapture", "rxImpairment", "txImpairment"); the
// election settings carry the same records. The records only hold values; the
// code that sends and receives acts on them.

#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

class PacketCapturer : public ConfigurationObject<PacketCapturer> {
public:
    bool enabled = false;
    // Size limit of the capture file in units of 1 000 000 bytes; 0 is no
    // limit. The capture keeps the product in 32 bits, so values above 4294
    // wrap.
    uint32_t maxMb = 10;
    // Put in front of the fixed file name ("rx.pcap" / "tx.pcap").
    std::string filePrefix;

    static const FieldTable<PacketCapturer>& fields();
};

// Reads the record from `key` of `container` when the key is there (whatever
// its value); otherwise the record keeps what it holds.
void getOptional(const char* key, PacketCapturer& record, const json& container);

class TransportImpairment : public ConfigurationObject<TransportImpairment> {
public:
    int32_t jitterMs = 0;         // upper bound of a random per-packet delay
    int32_t lossPercentage = 0;   // share of packets dropped at random
    int32_t errorPercentage = 0;  // share of packets spoiled at random

    static const FieldTable<TransportImpairment>& fields();
};

void getOptional(const char* key, TransportImpairment& record, const json& container);

}  // namespace ConfigurationObjects
