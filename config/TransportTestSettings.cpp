#include "config/TransportTestSettings.h"

namespace ConfigurationObjects {

const FieldTable<PacketCapturer>& PacketCapturer::fields() {
    static const auto table = FieldTable<PacketCapturer>()
                                  .field("enabled", &PacketCapturer::enabled, false)
                                  .field("maxMb", &PacketCapturer::maxMb, 10)
                                  .field("filePrefix", &PacketCapturer::filePrefix, "");
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(PacketCapturer)

void getOptional(const char* key, PacketCapturer& record, const json& container) {
    readSection(container, key, record);
}

const FieldTable<TransportImpairment>& TransportImpairment::fields() {
    static const auto table = FieldTable<TransportImpairment>()
                                  .field("jitterMs", &TransportImpairment::jitterMs, 0)
                                  .field("lossPercentage", &TransportImpairment::lossPercentage, 0)
                                  .field("errorPercentage", &TransportImpairment::errorPercentage, 0);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(TransportImpairment)

void getOptional(const char* key, TransportImpairment& record, const json& container) {
    readSection(container, key, record);
}

}  // namespace ConfigurationObjects
