// Group: health, statistics and talker reports, and the packet trace of
// TESSAL_LOG_ALL_TRAFFIC.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "tessal/group/Group.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"

namespace {

constexpr const char* kGroupReportsTag = "Group";

}  // namespace

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

void Group::reportHealth() {
    // The whole _health record is serialized, so each report carries every counter and
    // lastErrorTs, not only the error that set it off.
    _health.id = _id;
    const std::string text = _health.serialize();
    eventSink()->onGroupHealthReport(_id.c_str(), text.c_str(), "");
}

// Each processor is marked as reported first, then collectTxDrops runs before _txTraffic is copied
// so that the copy includes the drops it collects.
void Group::reportStats() {
    for (auto& [ssrc, processor] : _inbounds) {
        processor->markStatisticsReported();
    }
    ConfigurationObjects::GroupStats stats;
    stats.id = _id;
    stats.rxTraffic = _rxTraffic;
    collectTxDrops();
    stats.txTraffic = _txTraffic;
    const std::string text = stats.serialize();
    eventSink()->onGroupStatsReport(_id.c_str(), text.c_str(), "");
}

namespace {

// A received alias field as report text: cut at a zero byte, white space
// trimmed at both ends, and every byte that is not part of a valid UTF-8
// character written as '?', so that one bad alias cannot spoil the list.
std::string talkerAliasText(const char* field, size_t size) {
    // The length stops at the first zero byte, so bytes after it are never looked at. If
    // utf8CharacterLength rejects a byte, that byte alone becomes '?' and the scan moves on by
    // one.
    const size_t length = strnlen(field, size);
    std::string text;
    text.reserve(length);
    const auto* p = reinterpret_cast<const unsigned char*>(field);
    size_t i = 0;
    while (i < length) {
        const size_t n = ConfigurationObjects::utf8CharacterLength(p + i, length - i);
        if (n != 0) {
            text.append(field + i, n);
            i += n;
        } else {
            text.push_back('?');
            i += 1;
        }
    }
    Utils::trim(text, " \t\n\r\f\v");
    return text;
}

// Compares every field but duplicateCount and manufacturedAliasType, so two entries that differ
// only in those count as one talker.
bool sameTalker(const ConfigurationObjects::TalkerInformation& a, const ConfigurationObjects::TalkerInformation& b) {
    return a.alias == b.alias && a.nodeId == b.nodeId && a.rxFlags == b.rxFlags && a.txPriority == b.txPriority &&
           a.txId == b.txId && a.aliasSpecializer == b.aliasSpecializer && a.rxMuted == b.rxMuted && a.ssrc == b.ssrc;
}

}  // namespace

// Every field of info is written, including duplicateCount set back to 0, so one info object can
// be reused across processors.
void Group::fillTalkerInformation(ConfigurationObjects::TalkerInformation& info, uint32_t ssrc,
                                  InboundRtpProcessor* processor) {
    const InboundTalkerRecord record = processor->getTalker();
    info.alias = talkerAliasText(record.alias, sizeof(record.alias));
    info.nodeId.clear();
    if (record.hasNodeId()) {
        Utils::uuidToString(record.nodeId, info.nodeId);
    }
    info.rxFlags = record.txFlags;
    info.txPriority = record.priority;
    info.txId = record.txId;
    info.duplicateCount = 0;
    info.aliasSpecializer = record.specializer;
    info.rxMuted = processor->isMutedBySpecializer();
    info.manufacturedAliasType = 0;
    // A source above asSsrc is logged and leaves manufacturedAliasType at 0. Values up to asSsrc
    // are copied as they are.
    if (record.aliasSource > InboundTalkerRecord::asSsrc) {
        TESSAL_LOGE(kGroupReportsTag, "INTERNAL ERROR: unknown manufactured alias type %d",
                    static_cast<int>(record.aliasSource));
    } else {
        info.manufacturedAliasType = record.aliasSource;
    }
    info.ssrc = ssrc;
}

// Returns null, not an empty list, when every processor has ended transmission or there are none.
// bySsrc stores indices into the list, which stay valid when push_back reallocates, where pointers
// would not.
std::unique_ptr<ConfigurationObjects::GroupTalkers> Group::getTalkers() {
    std::unique_ptr<ConfigurationObjects::GroupTalkers> talkers;
    // Earlier entries by SSRC, so that finding an equal one costs no walk of
    // the list (equal entries share their SSRC).
    std::unordered_multimap<uint32_t, size_t> bySsrc;
    // Processors that have ended transmission are skipped, so a talker that has finished is left
    // out of the list.
    for (auto& [ssrc, processor] : _inbounds) {
        if (processor->isEndOfTransmission()) {
            continue;
        }
        ConfigurationObjects::TalkerInformation info;
        fillTalkerInformation(info, ssrc, processor);
        if (!talkers) {
            talkers = std::make_unique<ConfigurationObjects::GroupTalkers>();
            talkers->list.reserve(_inbounds.size());
            bySsrc.reserve(_inbounds.size());
        }
        auto& list = talkers->list;
        bool folded = false;
        const auto [from, to] = bySsrc.equal_range(info.ssrc);
        for (auto it = from; it != to && !folded; ++it) {
            if (sameTalker(list[it->second], info)) {
                list[it->second].duplicateCount++;
                folded = true;
            }
        }
        if (!folded) {
            bySsrc.emplace(info.ssrc, list.size());
            list.push_back(std::move(info));
        }
    }
    return talkers;
}

void Group::notifyRxSpeakersChanged() {
    // A change noted earlier is reported by this call.
    _talkersChanged = false;
    // The text getTalkers() would serialize, written as the processors are
    // walked: the list is written whenever a talker comes or goes, and under
    // a flood of talkers it is long. Entries of one SSRC each, so none is
    // folded into another.
    std::string text;
    // any tracks whether at least one live talker was written. writable turns false for good after
    // the first append that fails.
    bool any = false;
    bool writable = true;
    ConfigurationObjects::TalkerInformation info;
    for (auto& [ssrc, processor] : _inbounds) {
        if (processor->isEndOfTransmission()) {
            continue;
        }
        if (!any) {
            // Reserves 192 bytes per processor plus 16; for 10 processors that is 1936 bytes.
            text.reserve(16 + 192 * _inbounds.size());
            text = "{\"list\":[";
            any = true;
        } else {
            text.push_back(',');
        }
        fillTalkerInformation(info, ssrc, processor);
        writable = writable && ConfigurationObjects::appendTalkerInformationText(text, info);
    }
    // The sink is taken straight from the engine, because eventSink() would call
    // reportNotedTalkers first.
    IGroupNotifications* sink = _engine->getGroupNotifications();
    if (any) {
        // If any entry could not be written, "{}" is sent in place of a partial list.
        if (!writable) {
            text = "{}";
        } else {
            text += "]}";
        }
        // An unchanged list sends no event, so repeated calls with the same talkers cost one
        // string compare.
        if (text != _lastTalkersJson) {
            _lastTalkersJson = std::move(text);
            sink->onGroupRxSpeakersChanged(_id.c_str(), _lastTalkersJson.c_str(), "");
        }
    } else if (!_lastTalkersJson.empty()) {
        // The text of a long list (a flood's) goes with it.
        std::string().swap(_lastTalkersJson);
        // A null list means that no one is talking now. It is sent once, on the change from a
        // non-empty list; while nobody talks, later calls send nothing.
        sink->onGroupRxSpeakersChanged(_id.c_str(), nullptr, "");
    }
}

// Does nothing unless a change has been noted since the last report.
void Group::reportNotedTalkers() {
    if (_talkersChanged) {
        notifyRxSpeakersChanged();
    }
}

// Every event this group sends through here is preceded by any talker list change still pending.
IGroupNotifications* Group::eventSink() {
    // The list a packet changed goes out before any event that followed it.
    reportNotedTalkers();
    return _engine->getGroupNotifications();
}

// ---------------------------------------------------------------------------
// Packet trace
// ---------------------------------------------------------------------------

void Group::logPacket(const char* direction, const uint8_t* bytes, size_t size) {
    // Packets with a complete RTP header get a debug line with the header fields. If the extension
    // carries the profile checked below and can be read, a second line follows. All other packets,
    // including RTP whose header is cut short, get the one non-RTP line.
    const void* self = static_cast<const void*>(this);
    // A first byte from 0x80 to 0xBF has its top two bits set to binary 10. The low four bits give
    // the CSRC count and bit 0x10 the extension flag.
    if (size >= 12 && bytes[0] >= 0x80 && bytes[0] <= 0xBF) {
        const size_t csrcs = bytes[0] & 0x0F;
        const bool extension = (bytes[0] & 0x10) != 0;
        // For a first byte of 0x92 there are 2 CSRCs and an extension, so the header is 20 bytes.
        // With 3 extension words in bytes 22 and 23, the packet needs at least 36 bytes, and the
        // payload is size minus 36.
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
            TESSAL_LOGD(kGroupReportsTag, "{%p} %s %s size=%zu ssrc=%u seq=%u ts=%u pt=%u marker=%d payload=%zu%s",
                        self, _logId.c_str(), direction, size, ssrc, seq, ts, static_cast<unsigned>(bytes[1] & 0x7F),
                        (bytes[1] & 0x80) != 0 ? 1 : 0, size - header, extension ? " hdrExt" : "");
            GroupRtpHeaderExtension::Info d;
            if (extension && profile == 0x0778 && GroupRtpHeaderExtension::readFromPacket(bytes, size, d)) {
                const uint16_t f = d.flags;
                const uint8_t x = d.extensionFlags;
                // The sender's bytes, up to the first zero (behind which a
                // specializer may follow).
                const size_t aliasBytes = strnlen(reinterpret_cast<const char*>(d.alias), sizeof(d.alias));
                // d.alias is printed quoted and only up to aliasBytes. The node id is printed as
                // 16 bytes of hex.
                TESSAL_LOGD(kGroupReportsTag,
                            "{%p} %s %s tessalHdrExt flags=0x%04X [%s%s%s%s%s%s%s] priority=%u xtnFlags=0x%02X "
                            "[%s%s%s%s] alias='%s' nodeId=%s subTag=0x%04X txId=0x%08X aliasSpc=%s spc=%u",
                            self, _logId.c_str(), direction, f, (f & 0x0001) ? "emergency " : "",
                            (f & 0x0002) ? "end " : "", (f & 0x0004) ? "auto " : "", (f & 0x0008) ? "stickyTid " : "",
                            (f & 0x0010) ? "tidInvalidated " : "", (f & 0x0020) ? "rxMuteSpc " : "",
                            (f & 0x0040) ? "start " : "", static_cast<unsigned>(d.priority), x,
                            (x & 0x01) ? "alias " : "", (x & 0x02) ? "nodeId " : "", (x & 0x04) ? "subTag " : "",
                            (x & 0x08) ? "txId " : "", LimitedLog::Quoted(d.alias, aliasBytes).c_str(),
                            Utils::bytesToHex(d.nodeId, 16).c_str(), d.subchannelTag, d.txId,
                            d.hasSpecializer ? "true" : "false",
                            static_cast<unsigned>(d.hasSpecializer ? d.specializer : 0));
            }
            return;
        }
    }
    TESSAL_LOGD(kGroupReportsTag, "{%p} %s %s size=%zu (non-RTP/blob)", self, _logId.c_str(), direction, size);
}
