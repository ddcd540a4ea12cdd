// The RTCP reader of an audio group (Group::parseRtcp): the sender's SSRC and
// CNAME from a compound packet heard on the RTCP-presence port. It reads
// only: the datagram stays as it came (it may be forwarded), and a CNAME
// comes from inside the datagram and only with the SSRC it names.

#include "fuzz/FuzzTarget.h"
#include "tessal/group/Group.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

TESSAL_FUZZ_TARGET(GroupRtcp) {
    // A copy of exactly the input's size, so that a read past it is caught.
    const std::vector<uint8_t> original(data, data + size);
    std::vector<uint8_t> packet(original);
    std::optional<uint32_t> ssrc;
    std::string cname;
    (void)Group::parseRtcp(packet.data(), packet.size(), ssrc, cname);
    FUZZ_CHECK(packet == original);
    FUZZ_CHECK(cname.size() <= 255 && cname.size() <= size);
    FUZZ_CHECK(cname.empty() || ssrc.has_value());
    return 0;
}
