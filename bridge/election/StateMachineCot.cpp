// The CoT envelope of the election wire (wrapInCot, unwrapCot), the node's
// position in it and the thread that polls a command for that position.

#include "bridge/election/StateMachine.h"

#include "bridge/election/CotText.h"
#include "bridge/election/WirePacket.h"
#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsFiles.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"

#include <chrono>
#include <cstdio>
#include <sstream>

namespace nsm {

namespace {

// Log tag for every message in this file.
constexpr const char* kCotTag = "nsm";
// The location command gets 5 s; its stdout is then parsed whatever the result.
constexpr int kLocationPollTimeoutMs = 5000;

// Writes ` name="value"` with the value escaped; the leading space separates it from the element
// name or the previous attribute.
void appendAttribute(std::string& out, const char* name, const std::string& value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += escapeCotAttribute(value);
    out += '"';
}

// A poll result member as text: strings as they are, integers in decimal,
// other numbers as a stream prints a double (six significant digits).
std::string memberText(const ConfigurationObjects::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return {};
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    if (it->is_number_integer()) {
        char text[32];
        std::snprintf(text, sizeof(text), "%ld", static_cast<long>(it->get<int64_t>()));
        return text;
    }
    if (it->is_number_float()) {
        std::ostringstream text;
        text << it->get<double>();
        return text.str();
    }
    return {};
}

// Lets logs show "(default)" for an empty optional field; the pointer is valid only while text
// lives.
const char* orDefault(const std::string& text) {
    return text.empty() ? "(default)" : text.c_str();
}

}  // namespace

// When the gate keeps the node off the wire the answer is "Down" without taking the lock;
// otherwise, among resources not suspended, any ACTIVE one gives "Operational", else any
// GOING_ACTIVE one gives "Partial", else "Down" (also when there are none).
std::string StateMachine::cotStatusText() {
    if (_gate.enabled && !_participating.load()) {
        return "Down";
    }
    std::lock_guard<std::mutex> guard(_lock);
    bool competing = false;
    for (const auto& [id, record] : _resources) {
        if (record.txSuspended) {
            continue;
        }
        if (record.state == State::ACTIVE) {
            return "Operational";
        }
        competing = competing || record.state == State::GOING_ACTIVE;
    }
    return competing ? "Partial" : "Down";
}

// An empty result means nothing is to be sent, as when encryption fails or base64 encoding yields
// nothing. With CoT, an encrypted envelope is base64-encoded here and again at the payload step,
// which unwrapPacket undoes with two decodes.
std::string StateMachine::wrapInCot(const std::string& packet) {
    std::string inner = packet;
    if (_wireEncrypt) {
        const std::string envelope = _wireEncrypt(packet);
        if (envelope.empty()) {
            return {};
        }
        inner = _cot.useCot ? Utils::base64Encode(envelope.data(), envelope.size()) : envelope;
    }
    if (!_cot.useCot) {
        return inner;
    }
    const std::string payload = Utils::base64Encode(inner.data(), inner.size());
    if (payload.empty()) {
        return {};
    }

    const int64_t nowMs = Utils::systemNowMs();
    // Factor and interval are kept at 1 or more, the interval falling back to the configured one;
    // for example factor 2, multiplier() 3 and interval 5 put stale 30 s after now.
    const int32_t factor = _configuration.transitionSecsFactor < 1 ? 1 : _configuration.transitionSecsFactor;
    int32_t interval = _currentTxIntervalSecs.load();
    if (interval < 1) {
        interval = _configuration.intervalSecs < 1 ? 1 : _configuration.intervalSecs;
    }
    // Formed in 32 bits, as the other nodes form it.
    const auto staleSecs = static_cast<int32_t>(static_cast<uint32_t>(factor) * static_cast<uint32_t>(multiplier()) *
                                                static_cast<uint32_t>(interval));
    const std::string now = formatCotTime(nowMs);

    std::string event = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><event";
    appendAttribute(event, "version", "2.0");
    // Without a configured uid the node's configured id is used.
    appendAttribute(event, "uid", _cot.uid.empty() ? _configuration.id : _cot.uid);
    appendAttribute(event, "type", _cot.type);
    appendAttribute(event, "time", now);
    appendAttribute(event, "start", now);
    appendAttribute(event, "stale", formatCotTime(nowMs + static_cast<int64_t>(staleSecs) * 1000));
    appendAttribute(event, "how", _cot.how);
    event += '>';
    CotLocation location;
    // The point element is written only when a valid position is available.
    if (getCotLocation(location)) {
        event += "<point";
        appendAttribute(event, "lat", location.lat);
        appendAttribute(event, "lon", location.lon);
        appendAttribute(event, "ce", location.ce);
        appendAttribute(event, "hae", location.hae);
        appendAttribute(event, "le", location.le);
        event += "/>";
    }
    event += "<detail>";
    if (!_cot.callsign.empty()) {
        event += "<contact";
        appendAttribute(event, "callsign", _cot.callsign);
        event += "/>";
    }
    event += "<status>" + escapeCotText(cotStatusText()) + "</status>";
    // Base64 text contains no quote or ampersand, so the payload needs no escaping.
    event += "<__zvknsm data=\"" + payload + "\"/>";
    // Parsing with exceptions off marks malformed text as discarded; only string members of an
    // object are added, and "status" is skipped because it is already written.
    const auto extras = ConfigurationObjects::json::parse(_cot.detailJson, nullptr, false);
    if (!extras.is_discarded() && extras.is_object()) {
        for (const auto& [key, value] : extras.items()) {
            if (key == "status" || !value.is_string()) {
                continue;
            }
            event += "<" + key + ">" + escapeCotText(value.get_ref<const std::string&>()) + "</" + key + ">";
        }
    }
    event += "</detail></event>";
    return event;
}

// The returned view points into storage or into datagram, so both must outlive it; an empty view
// means the datagram is rejected. A CoT payload is decoded once, or twice when decrypting, to
// mirror wrapInCot; a CoT event without a payload is rejected, and any other datagram is used raw
// or decrypted.
std::string_view StateMachine::unwrapPacket(std::string_view datagram, std::string& storage, bool* replayed) {
    if (replayed != nullptr) {
        *replayed = false;
    }
    std::string payload;
    bool isCotEvent = false;
    if (extractCotPayload(datagram, payload, isCotEvent)) {
        if (!Utils::base64DecodeLenient(payload, storage)) {
            return {};
        }
        if (_wireDecrypt) {
            std::string envelope;
            if (!Utils::base64DecodeLenient(storage, envelope)) {
                return {};
            }
            storage = _wireDecrypt(envelope, replayed);
        }
        return storage;
    }
    if (isCotEvent) {
        return {};
    }
    if (!_wireDecrypt) {
        return datagram;
    }
    storage = _wireDecrypt(std::string(datagram), replayed);
    return storage;
}

std::string StateMachine::unwrapCot(const std::string& datagram, bool* replayed) {
    std::string storage;
    // Converted to JSON text below while storage is still in scope.
    const std::string_view packet = unwrapPacket(datagram, storage, replayed);
    if (packet.empty()) {
        return {};
    }
    return packetToJsonText(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
}

// ---- Position -------------------------------------------------------------------

void StateMachine::refreshCotFixFromConfiguration() {
    // The configured position seeds the fix only when its lat/lon are valid; otherwise the fix is
    // cleared.
    std::lock_guard<std::mutex> guard(_cotLocationLock);
    _hasCotFix = isValidCotPosition(_cot.lat, _cot.lon);
    _cotFix = _hasCotFix ? CotLocation{_cot.lat, _cot.lon, _cot.ce, _cot.hae, _cot.le} : CotLocation{};
}

// With a fix, its empty ce/hae/le are filled from configuration. With no fix while polling is
// enabled it returns false, so no point is sent rather than the configured position. Otherwise the
// configured position is used; the result is whether lat/lon are valid.
bool StateMachine::getCotLocation(CotLocation& location) {
    std::lock_guard<std::mutex> guard(_cotLocationLock);
    if (_hasCotFix) {
        location = _cotFix;
        if (location.ce.empty()) {
            location.ce = _cot.ce;
        }
        if (location.hae.empty()) {
            location.hae = _cot.hae;
        }
        if (location.le.empty()) {
            location.le = _cot.le;
        }
    } else if (_cot.locationPoll.enabled) {
        return false;
    } else {
        location = CotLocation{_cot.lat, _cot.lon, _cot.ce, _cot.hae, _cot.le};
    }
    return isValidCotPosition(location.lat, location.lon);
}

void StateMachine::applyCotLocationPollResult(bool success, const CotLocation* polled) {
    std::lock_guard<std::mutex> guard(_cotLocationLock);
    // On failure, failClosed keeps the last fix; otherwise the fix is cleared, and getCotLocation
    // then reports no position while polling stays enabled.
    if (success && polled != nullptr) {
        _cotFix = *polled;
        _hasCotFix = true;
    } else if (_cot.locationPoll.failClosed) {
        TESSAL_LOGD(kCotTag, "CoT location poll: retaining last fix (failClosed=true)");
    } else {
        _cotFix = CotLocation{};
        _hasCotFix = false;
        TESSAL_LOGD(kCotTag, "CoT location poll: clearing location (failClosed=false)");
    }
}

bool StateMachine::pollCotLocation(CotLocation& location) {
    if (!_cot.locationPoll.enabled || _cot.locationPoll.runCmd.empty()) {
        TESSAL_LOGD(kCotTag, "CoT location poll: runCmd is empty; cannot poll");
        return false;
    }
    TESSAL_LOGD(kCotTag, "CoT location poll: running runCmd: %s", _cot.locationPoll.runCmd.c_str());
    std::string output =
        Utils::runCommand(commandLogger(), kCotTag, _cot.locationPoll.runCmd.c_str(), kLocationPollTimeoutMs);
    Utils::trim(output, " \t\r\n");
    if (output.empty()) {
        TESSAL_LOGD(kCotTag, "CoT location poll: runCmd returned empty stdout");
        return false;
    }
    ConfigurationObjects::json parsed;
    try {
        // Parsing here throws on malformed text, so every exception is caught and counted as a
        // failed poll.
        parsed = ConfigurationObjects::json::parse(output);
    } catch (...) {
        TESSAL_LOGD(kCotTag, "CoT location poll: failed to parse runCmd stdout as JSON");
        return false;
    }
    if (!parsed.is_object()) {
        TESSAL_LOGD(kCotTag, "CoT location poll: runCmd stdout is not a JSON object");
        return false;
    }
    // For example {"lat":51.5,"lon":-0.12} gives lat "51.5" and lon "-0.12" with ce/hae/le empty;
    // these log as "(default)" and getCotLocation later fills them from configuration.
    CotLocation polled{memberText(parsed, "lat"), memberText(parsed, "lon"), memberText(parsed, "ce"),
                       memberText(parsed, "hae"), memberText(parsed, "le")};
    if (!isValidCotPosition(polled.lat, polled.lon)) {
        // Trimmed copies serve only the log message; the values as parsed are what fail
        // validation.
        std::string lat = polled.lat;
        std::string lon = polled.lon;
        Utils::trim(lat, " \t\r\n");
        Utils::trim(lon, " \t\r\n");
        TESSAL_LOGD(kCotTag, "CoT location poll: invalid or missing lat/lon in stdout (lat=\"%s\" lon=\"%s\")",
                    LimitedLog::Quoted(lat).c_str(), LimitedLog::Quoted(lon).c_str());
        return false;
    }
    TESSAL_LOGD(kCotTag, "CoT location poll: runCmd outcome lat=%s lon=%s ce=%s hae=%s le=%s",
                LimitedLog::Quoted(polled.lat).c_str(), LimitedLog::Quoted(polled.lon).c_str(),
                LimitedLog::Quoted(orDefault(polled.ce)).c_str(), LimitedLog::Quoted(orDefault(polled.hae)).c_str(),
                LimitedLog::Quoted(orDefault(polled.le)).c_str());
    // location is written only on success, so callers keep their own value on failure.
    location = std::move(polled);
    return true;
}

void StateMachine::cotLocationPollThreadMain() {
    PlatformSetThreadName("NsmCotLocation");
    // An interval below 1 falls back to 10 s.
    const int intervalSecs = _cot.locationPoll.intervalSecs < 1 ? 10 : _cot.locationPoll.intervalSecs;
    while (!_cotPollStop.load()) {
        if (isRunning() && _cot.useCot && _cot.locationPoll.enabled) {
            CotLocation location;
            const bool success = pollCotLocation(location);
            if (!success) {
                TESSAL_LOGD(kCotTag, "CoT location poll: applying failClosed=%s",
                            _cot.locationPoll.failClosed ? "true" : "false");
            }
            // The location is captured by value because the local dies with this iteration;
            // running the result on the executor orders it with that executor's other tasks, and
            // isRunning is checked again because stop may come first.
            const bool queued = _executor.submit("cotLocationPollThreadMain", [this, success, location] {
                if (isRunning()) {
                    applyCotLocationPollResult(success, success ? &location : nullptr);
                }
            });
            // If the executor refuses the task, the result is applied on this thread instead.
            if (!queued && isRunning()) {
                applyCotLocationPollResult(success, success ? &location : nullptr);
            }
        }
        // Sleeping in 100 ms steps lets a stop request end the wait within about 100 ms; for
        // example 10 s is 100 steps.
        for (int step = 0; step < intervalSecs * 10 && !_cotPollStop.load(); step++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

}  // namespace nsm
