// Group: health, statistics and talker reports, and the packet trace of
// TESSAL_LOG_ALL_TRAFFIC.
#include <cstring>

#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "tessal/group/Group.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"

namespace {

constexpr const char* kGroupReportsTag = "Group";

}  // namespace

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

void Group::reportHealth() {
    _health.id = _id;
    const std::string text = _health.serialize();
    _engine->getGroupNotifications()->onGroupHealthReport(_id.c_str(), text.c_str(), "");
}

void Group::reportStats() {
    ConfigurationObjects::GroupStats stats;
    stats.id = _id;
    stats.rxTraffic = _rxTraffic;
    stats.txTraffic = _txTraffic;
    const std::string text = stats.serialize();
    _engine->getGroupNotifications()->onGroupStatsReport(_id.c_str(), text.c_str(), "");
}

// Talkers come from the inbound processors, which the audio receive path
// creates; without any there is no list.
void Group::notifyRxSpeakersChanged() {
    if (!_inbounds.empty()) {
        TESSAL_LOGE(kGroupReportsTag, "{%p} %s inbound processors cannot be listed", static_cast<void*>(this), _id.c_str());
    }
    if (!_lastTalkersJson.empty()) {
        _lastTalkersJson.clear();
        _engine->getGroupNotifications()->onGroupRxSpeakersChanged(_id.c_str(), nullptr, "");
    }
}

// ---------------------------------------------------------------------------
// Packet trace
// ---------------------------------------------------------------------------

void Group::logPacket(const char* direction, const uint8_t* bytes, size_t size) {
    const void* self = static_cast<const void*>(this);
    if (size >= 12 && bytes[0] >= 0x80 && bytes[0] <= 0xBF) {
        const size_t csrcs = bytes[0] & 0x0F;
        const bool extension = (bytes[0] & 0x10) != 0;
        size_t header = 12 + 4 * csrcs;
        bool complete = size >= header;
        uint16_t profile = 0;
        size_t words = 0;
        if (complete && extension) {
            complete = size >= header + 4;
            if (complete) {
                profile = static_cast<uint16_t>((bytes[header] << 8) | bytes[header + 1]);
                words = static_cast<size_t>((bytes[header + 2] << 8) | bytes[header + 3]);
                complete = size >= header + 4 + 4 * words;
            }
        }
        if (complete) {
            if (extension) {
                header += 4 + 4 * words;
            }
            const uint32_t ssrc = (uint32_t(bytes[8]) << 24) | (uint32_t(bytes[9]) << 16) | (uint32_t(bytes[10]) << 8) |
                                  bytes[11];
            const uint32_t ts = (uint32_t(bytes[4]) << 24) | (uint32_t(bytes[5]) << 16) | (uint32_t(bytes[6]) << 8) |
                                bytes[7];
            const unsigned seq = (unsigned(bytes[2]) << 8) | bytes[3];
            TESSAL_LOGD(kGroupReportsTag, "{%p} %s %s size=%zu ssrc=%u seq=%u ts=%u pt=%u marker=%d payload=%zu%s", self,
                        _id.c_str(), direction, size, ssrc, seq, ts, static_cast<unsigned>(bytes[1] & 0x7F),
                        (bytes[1] & 0x80) != 0 ? 1 : 0, size - header, extension ? " hdrExt" : "");
            GroupRtpHeaderExtension::Info d;
            if (extension && profile == 0x0778 && GroupRtpHeaderExtension::readFromPacket(bytes, size, d)) {
                const uint16_t f = d.flags;
                const uint8_t x = d.extensionFlags;
                char alias[17] = {};
                std::memcpy(alias, d.alias, 16);
                TESSAL_LOGD(kGroupReportsTag,
                            "{%p} %s %s tessalHdrExt flags=0x%04X [%s%s%s%s%s%s%s] priority=%u xtnFlags=0x%02X "
                            "[%s%s%s%s] alias='%s' nodeId=%s subTag=0x%04X txId=0x%08X aliasSpc=%s spc=%u",
                            self, _id.c_str(), direction, f, (f & 0x0001) ? "emergency " : "",
                            (f & 0x0002) ? "end " : "", (f & 0x0004) ? "auto " : "", (f & 0x0008) ? "stickyTid " : "",
                            (f & 0x0010) ? "tidInvalidated " : "", (f & 0x0020) ? "rxMuteSpc " : "",
                            (f & 0x0040) ? "start " : "", static_cast<unsigned>(d.priority), x,
                            (x & 0x01) ? "alias " : "", (x & 0x02) ? "nodeId " : "", (x & 0x04) ? "subTag " : "",
                            (x & 0x08) ? "txId " : "", alias, Utils::bytesToHex(d.nodeId, 16).c_str(), d.subchannelTag,
                            d.txId, d.hasSpecializer ? "true" : "false",
                            static_cast<unsigned>(d.hasSpecializer ? d.specializer : 0));
            }
            return;
        }
    }
    TESSAL_LOGD(kGroupReportsTag, "{%p} %s %s size=%zu (non-RTP/blob)", self, _id.c_str(), direction, size);
}
