/*
 * Turns the radio and gateway JSON texts into talk-group assets in three passes. First it collects
 * the channels that have a string name and key, in document order. Next it pairs gateway array
 * entries with those channels by index. Last, each channel passes a chain of checks or fails it,
 * and a channel that passes gets an id hashed from its text fields. Only valid channels become
 * assets, appended to the caller's list. Every failure path goes through failTrellisware, which
 * logs and empties that list.
 */
#include "tessal/discovery/TrelliswareParser.h"

#include <cstdint>
#include <memory>
#include <type_traits>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/crypto/Digester.h"

namespace {

const char* const kTrelliswareParserTag = "TrelliswareParser";

using ConfigurationObjects::json;

// One retained voice channel of the radio.
struct TrelliswareChannel {
    std::string id;
    std::string name;
    std::string comsecKey;
    // Every channel starts with the fixed vocoder and framing, and nothing in either document
    // changes them.
    int32_t vocoder = TrelliswareParser::kVocoder;
    int32_t framingMs = TrelliswareParser::kFramingMs;
    bool ingressEnable = false;
    std::string ingressAddress;
    int32_t ingressPort = 0;
    bool egressEnable = false;
    std::string egressAddress;
    int32_t egressPort = 0;
    // Set only after every check in the validation pass holds; the asset pass skips any channel
    // without it.
    bool valid = false;
};

// The parse's working set; lives for one parse.
struct TrelliswareConfiguration {
    // Indices follow the order in which readable channels appeared, and that order decides which
    // gateway entry pairs with each channel.
    std::vector<std::unique_ptr<TrelliswareChannel>> channels;
};

// Gives the element count for arrays and objects, 0 for null and 1 for any scalar. A scalar
// voice_channels therefore counts as one, but the collection loop skips it because it is not an
// array.
size_t trelliswareCount(const json& value) {
    if (value.is_array() || value.is_object()) {
        return value.size();
    }
    return value.is_null() ? 0 : 1;
}

// Reads one gateway entry into the channel; stops at the first member that is
// missing or of the wrong type, keeping what was read before it.
void readGatewayEntry(const json& entry, TrelliswareChannel& c) {
    if (!entry.is_object() || !entry.contains("ingress") || !entry.contains("egress")) {
        return;
    }
    const json& in = entry["ingress"];
    const json& out = entry["egress"];
    // take fills target only when side is an object holding key and check passes. get converts to
    // the target's own type, so ports become int32_t.
    auto take = [](const json& side, const char* key, auto check, auto& target) {
        if (!side.is_object()) {
            return false;
        }
        auto it = side.find(key);
        if (it == side.end() || !check(*it)) {
            return false;
        }
        target = it->get<std::remove_reference_t<decltype(target)>>();
        return true;
    };
    // The && chain below reads ingress, then egress, and stops at the first failure. A bad ingress
    // port therefore leaves egress disabled with port 0.
    auto isBool = [](const json& v) { return v.is_boolean(); };
    auto isText = [](const json& v) { return v.is_string(); };
    // A port beyond 32 bits counts as the wrong type.
    auto isNumber = [](const json& v) {
        if (v.is_number_unsigned()) {
            return v.get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX);
        }
        if (v.is_number_integer()) {
            const int64_t n = v.get<int64_t>();
            return n >= INT32_MIN && n <= INT32_MAX;
        }
        // A float is accepted only strictly inside the int32 range and is then truncated by the
        // conversion: 7000.5 gives 7000, while 1e30 is rejected.
        return v.is_number_float() && v.get<double>() > -2147483649.0 && v.get<double>() < 2147483648.0;
    };
    (void)(take(in, "enable", isBool, c.ingressEnable) && take(in, "address", isText, c.ingressAddress) &&
           take(in, "port", isNumber, c.ingressPort) && take(out, "enable", isBool, c.egressEnable) &&
           take(out, "address", isText, c.egressAddress) && take(out, "port", isNumber, c.egressPort));
}

bool failTrellisware(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, const char* message) {
    if (message != nullptr) {
        TESSAL_LOGE(kTrelliswareParserTag, "%s", message);
    }
    // Logged on every failure, whether or not a specific message came first.
    TESSAL_LOGE(kTrelliswareParserTag, "internalParse some kind of exception");
    // Clears what the list held before the call as well as anything this call appended.
    assets.clear();
    return false;
}

}  // namespace

namespace TrelliswareParser {

bool internalParse(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, const char* radioDocument,
                   const char* gatewayDocument) {
    json radio;
    if (radioDocument == nullptr || !ConfigurationObjects::parseJsonText(radioDocument, radio)) {
        return failTrellisware(assets, nullptr);
    }
    // An array radio document uses only its first element. The element is copied out before the
    // move-assign because it lives inside radio.
    if (radio.is_array()) {
        if (radio.empty()) {
            return failTrellisware(assets, nullptr);
        }
        json first = radio[0];
        radio = std::move(first);
    }
    if (!radio.is_object()) {
        return failTrellisware(assets, nullptr);
    }
    auto codec = radio.find("voice_codec");
    if (codec == radio.end() || !codec->is_string()) {
        return failTrellisware(assets, nullptr);
    }
    // Exact, case-sensitive comparison of the whole codec string.
    if (codec->get<std::string>() != "GSM-AMR 5.9") {
        return failTrellisware(assets, "internalParse Unsupported voice codec");
    }
    auto channels = radio.find("voice_channels");
    if (channels == radio.end()) {
        return failTrellisware(assets, nullptr);
    }
    const size_t channelCount = trelliswareCount(*channels);

    json gateway;
    if (gatewayDocument == nullptr || !ConfigurationObjects::parseJsonText(gatewayDocument, gateway)) {
        return failTrellisware(assets, nullptr);
    }
    const size_t gatewayCount = trelliswareCount(gateway);
    // Reached only after both texts parse, so an unparsable gateway text fails with the generic
    // line alone.
    if (channelCount == 0 || gatewayCount == 0) {
        return failTrellisware(assets, "internalParse No channels or voice gateway elements found");
    }

    TrelliswareConfiguration config;
    for (size_t i = 0; i < channelCount; ++i) {
        // A non-array voice_channels with a nonzero count yields no channels, so the parse ends in
        // the "No channels found" failure.
        if (!channels->is_array()) {
            continue;
        }
        const json& element = (*channels)[i];
        if (!element.is_object()) {
            continue;
        }
        auto name = element.find("name");
        auto key = element.find("comsec_key");
        // Entries without a string name or key are dropped. This shifts later channels down and
        // changes which gateway entry each one pairs with.
        if (name == element.end() || !name->is_string() || key == element.end() || !key->is_string()) {
            continue;
        }
        auto channel = std::make_unique<TrelliswareChannel>();
        channel->name = name->get<std::string>();
        channel->comsecKey = key->get<std::string>();
        config.channels.push_back(std::move(channel));
    }
    if (config.channels.empty()) {
        return failTrellisware(assets, "internalParse No channels found");
    }

    // Pairing stops at the shorter list. Channels beyond the gateway array keep their disabled
    // defaults and fail the top-level check; a non-array gateway pairs with none.
    if (gateway.is_array()) {
        for (size_t j = 0; j < gatewayCount && j < config.channels.size(); ++j) {
            readGatewayEntry(gateway[j], *config.channels[j]);
        }
    }

    // One line per unusable channel, and a document may list any number of
    // them: each reason at most once a second.
    for (auto& c : config.channels) {
        // An empty string name passed collection but is refused here.
        if (c->name.empty()) {
            TESSAL_LOG_LIMITED(TESSAL_LOGE, kTrelliswareParserTag, nullptr, "internalParse no channel name");
            continue;
        }
        if (!c->ingressEnable || !c->egressEnable || c->ingressAddress.empty() || c->egressAddress.empty() ||
            c->ingressPort <= 0 || c->egressPort <= 0) {
            TESSAL_LOG_LIMITED(TESSAL_LOGE, kTrelliswareParserTag, nullptr,
                               "internalParse top-level checks for ingress and egress failed");
            continue;
        }
        if (c->ingressAddress != c->egressAddress) {
            TESSAL_LOG_LIMITED(TESSAL_LOGE, kTrelliswareParserTag, nullptr,
                               "internalParse ingress and egress addresses do not match");
            continue;
        }
        if (c->ingressPort != c->egressPort) {
            TESSAL_LOG_LIMITED(TESSAL_LOGE, kTrelliswareParserTag, nullptr,
                               "internalParse ingress and egress ports do not match");
            continue;
        }
        // The key is part of the hashed text, so the same channel with another key gets another
        // id; ports are not hashed.
        const std::string material =
            c->name + "|" + c->comsecKey + "|" + c->ingressAddress + "|" + c->egressAddress;
        c->id = Utils::toLowerAscii(Crypto::md5Hex(material.data(), material.size()));
        c->valid = true;
    }

    // A throw while building assets clears even the assets already appended.
    try {
        for (const auto& c : config.channels) {
            if (!c->valid) {
                continue;
            }
            ConfigurationObjects::TalkgroupAsset asset;
            asset.hostId = c->id;
            auto& g = asset.group;
            g.type = ConfigurationObjects::Group::gtAudio;
            g.id = c->id;
            g.name = c->name;
            g.source = kSource;
            // rx takes the egress side and tx the ingress side; the checks above have already made
            // the two equal.
            g.rx.address = c->egressAddress;
            g.rx.port = c->egressPort;
            g.tx.address = c->ingressAddress;
            g.tx.port = c->ingressPort;
            g.txAudio.encoder = c->vocoder;
            g.txAudio.framingMs = c->framingMs;
            assets.push_back(std::move(asset));
        }
    } catch (const std::exception&) {
        return failTrellisware(assets, nullptr);
    }
    return true;
}

}  // namespace TrelliswareParser
