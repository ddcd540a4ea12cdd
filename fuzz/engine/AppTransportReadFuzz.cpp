// What an application hands back from a read of its network device: a claimed
// byte count (4 bytes, little-endian) and the bytes it places in the buffer.
// The transport delivers exactly the claimed count when it lies within its
// buffer, and nothing otherwise.

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "tessal/engine/transports/AppTransport.h"
#include "tessal/transport/core/IDatagramSink.h"

namespace {

struct AppTransportReadState {
    int32_t claimed = 0;
    std::vector<uint8_t> bytes;
};

AppTransportReadState& appTransportReadState() {
    static AppTransportReadState state;
    return state;
}

int32_t appTransportReadDevice(int32_t, int32_t operation, const char*, uint8_t* buffer, size_t size, int64_t, int64_t,
                               int64_t) {
    if (operation != NetworkDeviceOperation::kRead) {
        return 0;
    }
    const AppTransportReadState& state = appTransportReadState();
    if (!state.bytes.empty()) {
        std::memcpy(buffer, state.bytes.data(), std::min(size, state.bytes.size()));
    }
    return state.claimed;
}

struct AppTransportReadSink : IDatagramSink {
    void onDatagram(const uint8_t* bytes, size_t count) override {
        calls++;
        delivered.assign(bytes, bytes + count);
    }
    int calls = 0;
    std::vector<uint8_t> delivered;
};

}  // namespace

TESSAL_FUZZ_TARGET(AppTransportRead) {
    FuzzSupport::FuzzInput input(data, size);
    AppTransportReadState& state = appTransportReadState();
    state.claimed = input.takeInt<int32_t>();
    state.bytes = input.takeRest();

    AppTransport transport("fuzz", 0, nullptr, 0, 1, &appTransportReadDevice);
    AppTransportReadSink sink;
    FUZZ_CHECK(transport.receiveOnce(&sink, 0) == state.claimed);
    const bool fits = state.claimed > 0 && static_cast<size_t>(state.claimed) <= AppTransport::kReceiveCapacity;
    FUZZ_CHECK(sink.calls == (fits ? 1 : 0));
    if (fits) {
        FUZZ_CHECK(sink.delivered.size() == static_cast<size_t>(state.claimed));
        const size_t placed = std::min(state.bytes.size(), sink.delivered.size());
        FUZZ_CHECK(std::equal(state.bytes.begin(), state.bytes.begin() + placed, sink.delivered.begin()));
    }
    return 0;
}
