/*
 * Builds the JSON field tables for packet capture and transport impairment and gives each record a
 * reader by key. Both tables read over the record's current values, so a key that is absent keeps
 * what the record held.
 */
#include "config/TransportTestSettings.h"

namespace ConfigurationObjects {

const FieldTable<PacketCapturer>& PacketCapturer::fields() {
    // The record is not reset before a read, so settings that a container omits stay as they were.
    static const auto table = FieldTable<PacketCapturer>(ReadStart::overCurrent)
                                  .field("enabled", &PacketCapturer::enabled)
                                  .field("maxMb", &PacketCapturer::maxMb)
                                  .field("filePrefix", &PacketCapturer::filePrefix);
    return table;
}

void getOptional(const char* key, PacketCapturer& record, const json& container) {
    // The lookup and the presence check are left to readSection.
    readSection(container, key, record);
}

const FieldTable<TransportImpairment>& TransportImpairment::fields() {
    static const auto table = FieldTable<TransportImpairment>(ReadStart::overCurrent)
                                  .field("jitterMs", &TransportImpairment::jitterMs)
                                  .field("lossPercentage", &TransportImpairment::lossPercentage)
                                  .field("errorPercentage", &TransportImpairment::errorPercentage);
    return table;
}

void getOptional(const char* key, TransportImpairment& record, const json& container) {
    readSection(container, key, record);
}

}  // namespace ConfigurationObjects
