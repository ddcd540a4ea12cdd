/*
 * Builds the field tables that map each device, interface and codec record to its JSON keys, and
 * formats the two text dumps used for logging. Each fields() builds its table once, on first call,
 * into a function-local static and returns it by reference. Each list type holds the single key
 * "list", read element by element into its vector. The codec descriptor adds a clear() that puts
 * the timestamp multiplier at -1 after the base reset.
 */
#include "config/DeviceDescriptors.h"

#include <cstdio>

namespace ConfigurationObjects {

namespace {

// Dumps are formatted into a fixed buffer so that one log line stays bounded;
// longer output is cut at 2047 characters.
template <typename... Args>
std::string boundedFormat(const char* format, Args... args) {
    // 2048 bytes hold at most 2047 characters plus the terminating NUL. On a non-negative return
    // snprintf has terminated the buffer, even when it had to cut the output.
    char buffer[2048];
    // A negative return is an encoding error, and an empty string is returned instead of the
    // buffer. A return of 2048 or more only means the output was cut, and that text is kept.
    if (std::snprintf(buffer, sizeof(buffer), format, args...) < 0) {
        return std::string();
    }
    return std::string(buffer);
}

}  // namespace

// ---------------------------------------------------------------------------
const FieldTable<AudioDeviceDescriptor>& AudioDeviceDescriptor::fields() {
    using D = AudioDeviceDescriptor;
    static const auto table = FieldTable<D>(ReadStart::overCurrent)
                                  .field("deviceId", &D::deviceId)
                                  .field("samplingRate", &D::samplingRate)
                                  .field("channels", &D::channels)
                                  .field("direction", &D::direction)
                                  .field("boostPercentage", &D::boostPercentage)
                                  .field("isAdad", &D::isAdad)
                                  .field("name", &D::name)
                                  .field("manufacturer", &D::manufacturer)
                                  .field("model", &D::model)
                                  .field("hardwareId", &D::hardwareId)
                                  .field("serialNumber", &D::serialNumber)
                                  .field("isDefault", &D::isDefault)
                                  .field("type", &D::type)
                                  .field("extra", &D::extra)
                                  .field("isPresent", &D::isPresent);
    return table;
}

// direction is cast to int and each bool turned into 1 or 0 so that every value fits its %d. The
// strings go in as c_str() pointers, which stay valid for the call. isPresent is printed under the
// label present.
std::string AudioDeviceDescriptor::toString() {
    return boundedFormat(
        "deviceId=%d, samplingRate=%d, channels=%d, direction=%d, boostPercentage=%d, isAdad=%d, name=%s, "
        "manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, isDefault=%d, type=%s, present=%d, extra=%s",
        deviceId, samplingRate, channels, static_cast<int>(direction), boostPercentage, isAdad ? 1 : 0, name.c_str(),
        manufacturer.c_str(), model.c_str(), hardwareId.c_str(), serialNumber.c_str(), isDefault ? 1 : 0, type.c_str(),
        isPresent ? 1 : 0, extra.c_str());
}

const FieldTable<ListOfAudioDeviceDescriptor>& ListOfAudioDeviceDescriptor::fields() {
    // The tests show that each array element becomes one entry, in text order. A non-object
    // element gives a default entry, and a "list" that is not an array gives an empty vector.
    static const auto table =
        FieldTable<ListOfAudioDeviceDescriptor>(ReadStart::afterReset).list("list", &ListOfAudioDeviceDescriptor::list);
    return table;
}

// ---------------------------------------------------------------------------
const FieldTable<NetworkInterfaceDevice>& NetworkInterfaceDevice::fields() {
    using D = NetworkInterfaceDevice;
    static const auto table = FieldTable<D>(ReadStart::afterReset)
                                  .field("name", &D::name)
                                  .field("friendlyName", &D::friendlyName)
                                  .field("description", &D::description)
                                  .field("family", &D::family)
                                  .field("address", &D::address)
                                  .field("available", &D::available)
                                  .field("isLoopback", &D::isLoopback)
                                  .field("supportsMulticast", &D::supportsMulticast)
                                  .field("hardwareAddress", &D::hardwareAddress);
    return table;
}

void NetworkInterfaceDevice::makeExample() {
    clear();
    name = "en0";
    friendlyName = "Wi-Fi";
    description = "A wi-fi adapter";
    // family is written as a signed integer; the unset -1 appears as -1 in the list test.
    family = 1;
    address = "127.0.0.1";
    available = true;
    isLoopback = true;
    supportsMulticast = false;
    hardwareAddress = "DE:AD:BE:EF:01:02:03";
}

const FieldTable<ListOfNetworkInterfaceDevice>& ListOfNetworkInterfaceDevice::fields() {
    static const auto table = FieldTable<ListOfNetworkInterfaceDevice>(ReadStart::afterReset)
                                  .list("list", &ListOfNetworkInterfaceDevice::list);
    return table;
}

// ---------------------------------------------------------------------------
const FieldTable<NetworkDeviceDescriptor>& NetworkDeviceDescriptor::fields() {
    using D = NetworkDeviceDescriptor;
    // A key whose JSON type does not fit its member is skipped: the tests read a numeric "type" as
    // an empty string.
    static const auto table = FieldTable<D>(ReadStart::afterReset)
                                  .field("deviceId", &D::deviceId)
                                  .field("name", &D::name)
                                  .field("manufacturer", &D::manufacturer)
                                  .field("model", &D::model)
                                  .field("hardwareId", &D::hardwareId)
                                  .field("serialNumber", &D::serialNumber)
                                  .field("type", &D::type)
                                  .field("extra", &D::extra);
    return table;
}

// Uses the same bounded format as the audio dump, so a 3000-character extra cuts the result to
// 2047 characters.
std::string NetworkDeviceDescriptor::toString() {
    return boundedFormat(
        "deviceId=%d, name=%s, manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, type=%s, extra=%s", deviceId,
        name.c_str(), manufacturer.c_str(), model.c_str(), hardwareId.c_str(), serialNumber.c_str(), type.c_str(),
        extra.c_str());
}

// ---------------------------------------------------------------------------
const FieldTable<ExternalCodecDescriptor>& ExternalCodecDescriptor::fields() {
    using D = ExternalCodecDescriptor;
    // rtpTsMultiplier has a -1 beside its key. The tests show that a document without this key
    // leaves the member at -1, while a newly constructed descriptor holds 0.
    static const auto table = FieldTable<D>(ReadStart::afterReset)
                                  .field("rtpPayloadType", &D::rtpPayloadType)
                                  .field("samplingRate", &D::samplingRate)
                                  .field("channels", &D::channels)
                                  .field("rtpTsMultiplier", &D::rtpTsMultiplier, -1);
    return table;
}

void ExternalCodecDescriptor::clear() {
    ConfigurationObject::clear();
    // This is set after the base reset so that the reset cannot overwrite it.
    rtpTsMultiplier = -1;
}

}  // namespace ConfigurationObjects
