/*
 * Builds the field tables that give the configuration keys read into each of the four audio types,
 * and formats a registry device as one log line. Each fields() builds its table in a
 * function-local static on the first call and returns that same table afterwards. The device types
 * are built with ReadStart::overCurrent and the two list holders with ReadStart::afterReset, each
 * holder mapping "inputs" and "outputs" to a vector of its device type.
 */
#include "config/AudioRegistry.h"

#include <cstdio>

namespace ConfigurationObjects {

const FieldTable<AudioRegistryDevice>& AudioRegistryDevice::fields() {
    using D = AudioRegistryDevice;
    static const auto table = FieldTable<D>(ReadStart::overCurrent)
                                  .field("hardwareId", &D::hardwareId)
                                  .field("isDefault", &D::isDefault)
                                  .field("name", &D::name)
                                  .field("manufacturer", &D::manufacturer)
                                  .field("model", &D::model)
                                  .field("serialNumber", &D::serialNumber)
                                  .field("type", &D::type)
                                  .field("extra", &D::extra);
    return table;
}
std::string AudioRegistryDevice::toString() {
    // The dump is bounded: callers log it as one line, so longer texts are cut.
    char buffer[2048];
    // snprintf returns the whole length it needed; a longer text is stored as its first 2047
    // characters plus the NUL, and std::string(buffer) stops at that NUL, so the result is cut to
    // fit the buffer.
    int n = std::snprintf(buffer, sizeof(buffer),
                          "hardwareId=%s, isDefault=%d, name=%s, manufacturer=%s, model=%s, serialNumber=%s, "
                          "type=%s, extra=%s",
                          hardwareId.c_str(), isDefault ? 1 : 0, name.c_str(), manufacturer.c_str(), model.c_str(),
                          serialNumber.c_str(), type.c_str(), extra.c_str());
    // A negative result is an output error, and the buffer's contents are not used then.
    if (n < 0) {
        return std::string();
    }
    return std::string(buffer);
}

const FieldTable<AudioRegistry>& AudioRegistry::fields() {
    static const auto table = FieldTable<AudioRegistry>(ReadStart::afterReset)
                                  .list("inputs", &AudioRegistry::inputs)
                                  .list("outputs", &AudioRegistry::outputs);
    return table;
}
const FieldTable<NamedAudioDevice>& NamedAudioDevice::fields() {
    using D = NamedAudioDevice;
    // The same details as a registry device, but the hardware identifier is read from the key
    // "id".
    static const auto table = FieldTable<D>(ReadStart::overCurrent)
                                  .field("name", &D::name)
                                  .field("manufacturer", &D::manufacturer)
                                  .field("model", &D::model)
                                  .field("id", &D::id)
                                  .field("serialNumber", &D::serialNumber)
                                  .field("type", &D::type)
                                  .field("extra", &D::extra)
                                  .field("isDefault", &D::isDefault);
    return table;
}
const FieldTable<EnginePolicyNamedAudioDevices>& EnginePolicyNamedAudioDevices::fields() {
    using D = EnginePolicyNamedAudioDevices;
    static const auto table =
        FieldTable<D>(ReadStart::afterReset).list("inputs", &D::inputs).list("outputs", &D::outputs);
    return table;
}
}  // namespace ConfigurationObjects
