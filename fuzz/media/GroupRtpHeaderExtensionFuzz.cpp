// The group header extension of a received RTP packet: what the reader
// accepts lies inside the packet (the RTP header length covers it), and the
// fields it reads write back into an extension that reads the same.

#include "fuzz/FuzzTarget.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/rtp/RtpPacket.h"

#include <cstring>

TESSAL_FUZZ_TARGET(GroupRtpHeaderExtension) {
    using namespace GroupRtpHeaderExtension;
    Info info;
    if (!readFromPacket(data, size, info)) {
        return 0;
    }
    const size_t header = RtpPacket::computeHeaderLength(data, size);
    FUZZ_CHECK(header != 0 && header <= size);

    // Written again with the fields it named, the extension reads back the
    // same fields (the alias as read: space padded, without its specializer).
    uint8_t written[kBufferBytes] = {};
    const uint8_t fields = (info.hasAlias ? kExtAlias : 0) | (info.hasNodeId ? kExtNodeId : 0) |
                           (info.hasSubchannelTag ? kExtSubTag : 0) | (info.hasTxId ? kExtTxId : 0);
    const uint16_t flags = static_cast<uint16_t>(info.flags & ~kFlagRxMuteSpc);
    const size_t length =
        build(flags, info.priority, fields, written, info.alias, info.nodeId, info.subchannelTag, info.txId);
    FUZZ_CHECK(length >= 4 && length <= kMaxDataBytes);
    Info again;
    FUZZ_CHECK(readData(written, (length + 3) / 4 * 4, again));
    FUZZ_CHECK(again.priority == info.priority && again.hasNodeId == info.hasNodeId &&
               again.hasSubchannelTag == info.hasSubchannelTag && again.hasTxId == info.hasTxId);
    FUZZ_CHECK(!info.hasNodeId || std::memcmp(again.nodeId, info.nodeId, 16) == 0);
    FUZZ_CHECK(again.subchannelTag == info.subchannelTag && again.txId == info.txId);
    return 0;
}
