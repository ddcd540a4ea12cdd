// An audio group's talkers: one inbound processor per SSRC, found, created,
// resurrected from the zombies, told what changed, silenced by priority,
// attached to the group's output, and retired into zombies; reception start
// and end; the periodic expiry check; and the group as the processors' owner.

#include "tessal/group/Group.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/exec/TaskExecutor.h"
#include "common/exec/TimerManager.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/group/GroupHostSettings.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"
#include "tessal/group/IGroupTimeline.h"
#include "tessal/media/audio/AudioOutput.h"
#include "tessal/media/processing/Vad.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"

namespace {

constexpr const char* kGroupInboundsTag = "Group";

// The expiry timers' way back to their groups. A timer that was cancelled
// may still be called once in the timer thread's current pass, after the
// group let go of it; the callback therefore finds its group here, under the
// lock, and takes its reference only while the group is still registered.
struct ExpiryTimerRegistry {
    std::mutex lock;
    // Keyed by the token a group draws in startExpiryTimer. The entry lives until stopExpiryTimer
    // erases it, so a lookup miss means the group no longer wants its timer.
    std::map<uint64_t, Group*> groups;  // guarded by lock; token -> group
    // Pre-incremented before use, so the first token is 1. A token of 0 therefore never names a
    // registered group, and stopExpiryTimer resets a group's token to that value.
    uint64_t nextToken = 0;             // guarded by lock
};

ExpiryTimerRegistry& expiryTimerRegistry() {
    // Never destroyed: timer threads may outlive static destruction order.
    static ExpiryTimerRegistry* registry = new ExpiryTimerRegistry();
    return *registry;
}

}  // namespace

// ---------------------------------------------------------------------------
// Finding, creating and retiring processors
// ---------------------------------------------------------------------------

InboundRtpProcessor* Group::findInboundRtpProcessor(uint32_t ssrc, bool remember) {
    // The one-entry cache skips the map lookup for runs of packets from the same SSRC. Any path
    // that removes or deletes a processor must clear it, as deleteInbound and retireInbound do.
    if (_lastInbound != nullptr && _lastInbound->getSsrc() == ssrc) {
        return _lastInbound;
    }
    auto it = _inbounds.find(ssrc);
    if (it == _inbounds.end()) {
        return nullptr;
    }
    // Only the receive path asks to remember. A drain notification looks the processor up without
    // moving the cache.
    if (remember) {
        _lastInbound = it->second;
    }
    return it->second;
}

InboundRtpProcessor* Group::createInboundRtpProcessor(uint32_t ssrc) {
    // A retired processor still in its zombie lifetime is reused for the same SSRC. This skips
    // both the engine's allocation check and the new-talker budget, so a returning talker is never
    // refused here.
    auto zombie = _zombies.find(ssrc);
    if (zombie != _zombies.end()) {
        TESSAL_LOGD(kGroupInboundsTag, "resurrected inbound zombie processor for %u", ssrc);
        InboundRtpProcessor* processor = zombie->second;
        // Clearing the zombie deadline and the talker state before reinsertion lets the receive
        // path treat it like a fresh talker.
        processor->setZombieUntilMs(0);
        processor->resetTalkerState();
        _zombies.erase(zombie);
        insertInbound(processor);
        return processor;
    }

    // The token is taken only when the engine allows the allocation, so an engine refusal does not
    // spend the group's budget. Either refusal is counted as denied.
    if (!_engine->isRtpProcessorAllocationAllowed() || !takeNewTalkerToken(nowMs())) {
        _engine->countRtpProcessorAllocationDenied();
        return nullptr;
    }
    _engine->countRtpProcessorAllocationAllowed();
    TESSAL_LOGD(kGroupInboundsTag, "forced RTP profile mode to jmReleaseOnTxEnd for %u", ssrc);
    // The group's stored profile is overwritten, so this processor and every later one is built
    // with jmReleaseOnTxEnd whatever the configuration set.
    _config.rtpProfile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
    TESSAL_LOGD(kGroupInboundsTag, "created inbound processor for %u", ssrc);
    auto* processor = new InboundRtpProcessor(this, ssrc, getPublishedJitterHints(), _config.rtpProfile);
    // A processor made while the group has no timeline gets none, and nothing here attaches one
    // later.
    if (_timeline != nullptr) {
        processor->setTimeline(_timeline, _config.timeline.maxAudioTimeMs);
    }
    insertInbound(processor);
    return processor;
}

// Token bucket kept in thousandths of a talker; each new talker costs 1000. Refill is (elapsed ms)
// × newTalkersPerSecond. With 128 a second, 250 ms adds 32000, which is 32 talkers, capped at
// burst × 1000 (256000 by default).
bool Group::takeNewTalkerToken(uint64_t now) {
    constexpr uint64_t kOne = 1000;
    const GroupHostSettings& settings = _engine->getGroupHostSettings();
    const uint64_t capacity = static_cast<uint64_t>(settings.newTalkerBurst) * kOne;
    // The first call fills the bucket, so a group starts with a full burst available.
    if (!_newTalkerTokensAt) {
        _newTalkerTokens = capacity;
    } else if (now > *_newTalkerTokensAt) {
        _newTalkerTokens = std::min(capacity, _newTalkerTokens + (now - *_newTalkerTokensAt) * settings.newTalkersPerSecond);
    }
    // The timestamp only moves forward. A now at or before the last one neither refills nor
    // rewinds, so a clock step back mints no tokens.
    if (!_newTalkerTokensAt || now > *_newTalkerTokensAt) {
        _newTalkerTokensAt = now;
    }
    if (_newTalkerTokens >= kOne) {
        _newTalkerTokens -= kOne;
        return true;
    }
    // Rate-limited, so a flood of new SSRCs does not also flood the log.
    TESSAL_LOG_LIMITED_EVERY(30000, TESSAL_LOGW, kGroupInboundsTag, this,
                             "{%p} %s new talkers arrive faster than %u a second: refused", static_cast<void*>(this),
                             _logId.c_str(), settings.newTalkersPerSecond);
    return false;
}

uint64_t Group::bridgedLatenessBoundMs() const {
    // A source that buffers more than by default delays its talkers by as
    // much before they reach the targets.
    constexpr int32_t kDefaultJitterMinMs = 20;
    // The result is never below kBridgedLatenessBoundMs. For example, jitterMinMs 60 adds 40 ms,
    // while 10 adds nothing because of the clamp at 0.
    const uint64_t extra = static_cast<uint64_t>(std::max(0, _config.rtpProfile.jitterMinMs - kDefaultJitterMinMs));
    return kBridgedLatenessBoundMs + extra;
}

uint64_t Group::bridgedDeadline(uint64_t arrivedAtMs) const {
    // This deadline travels with bridged audio and header extensions to each target's
    // queueToTransmitter.
    return arrivedAtMs + bridgedLatenessBoundMs();
}

void Group::insertInbound(InboundRtpProcessor* processor) {
    // operator[] creates a null slot for a new SSRC. A different processor already under the same
    // SSRC is deleted outright rather than zombified, keeping one live processor per SSRC.
    InboundRtpProcessor*& slot = _inbounds[processor->getSsrc()];
    if (slot != nullptr && slot != processor) {
        deleteInbound(slot);
    }
    slot = processor;
}

void Group::deleteInbound(InboundRtpProcessor* processor) {
    // Every deletion passes through here, so the one-entry cache never keeps a freed pointer.
    if (_lastInbound == processor) {
        _lastInbound = nullptr;
    }
    delete processor;
}

void Group::cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* processor) {
    // The processor leaves the live map first, so the rx-end check, the talker list and the
    // silence pass all see only the remaining talkers.
    retireInbound(processor);
    checkForRxEnd();
    notifyRxSpeakersChanged();
    setInboundsSilenceBasedOnPriority();
}

void Group::retireInbound(InboundRtpProcessor* processor) {
    const uint32_t ssrc = processor->getSsrc();
    TESSAL_LOGD(kGroupInboundsTag, "cleanupInboundRtpProcessorAndStopSpeakerIfNecessary for %u {%p} audio=%p", ssrc,
                static_cast<void*>(processor), static_cast<void*>(_audioOutput));
    // Clearing the registered flag stops checkForRxEnd from counting this processor as playing.
    // Without an output there is nothing to unregister from.
    processor->setRegisteredWithSpeaker(false);
    if (_audioOutput != nullptr) {
        _audioOutput->unregisterSource(processor);
    }
    if (_lastInbound == processor) {
        _lastInbound = nullptr;
    }
    _inbounds.erase(ssrc);
    // The mute is cleared, so a resurrected talker has its specializer judged again.
    processor->setMutedBySpecializer(false);

    TESSAL_LOGD(kGroupInboundsTag, "zombified inbound processor for %u", ssrc);
    // Example: a zombieLifetimeMs of 5000 at now 1000 keeps the zombie until 6000. A negative
    // lifetime clamps to 0, so the zombie is deleted at the next removal pass.
    processor->setZombieUntilMs(nowMs() + static_cast<uint64_t>(std::max(0, _config.rtpProfile.zombieLifetimeMs)));
    processor->onTransitionedToZombieState();
    // The map holds one zombie per SSRC. An older zombie of the same SSRC is deleted in favour of
    // this one.
    InboundRtpProcessor*& slot = _zombies[ssrc];
    if (slot != nullptr && slot != processor) {
        deleteInbound(slot);
    }
    slot = processor;
}

void Group::notifyInboundRtpProcessorDrained(uint32_t ssrc) {
    // With lazy closure, a drained processor stays live until the periodic expiry check finds it
    // ready for removal.
    if (_engine->getGroupHostSettings().enableLazySpeakerClosure) {
        TESSAL_LOGD(kGroupInboundsTag,
                    "ignoring notifyInboundRtpProcessorDrained for ssrc %u due to enableLazySpeakerClosure", ssrc);
        return;
    }
    // Looks up without remembering, so the receive path's cache is left as it was.
    if (InboundRtpProcessor* processor = findInboundRtpProcessor(ssrc, false)) {
        cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(processor);
    }
}

void Group::removeExpiredZombies(uint64_t now) {
    size_t removed = 0;
    for (auto it = _zombies.begin(); it != _zombies.end();) {
        // A now of 0 means delete every zombie, ignoring both deadlines and the slice. Unexpired
        // zombies are skipped without counting toward the slice.
        if (now != 0 && it->second->getZombieUntilMs() > now) {
            ++it;
            continue;
        }
        // Caps deletions per call at kZombieRemovalSlice. The map runs in SSRC order, so lower
        // SSRCs go first and the rest wait for a later call.
        if (now != 0 && removed == kZombieRemovalSlice) {
            break;
        }
        TESSAL_LOGD(kGroupInboundsTag, "removed zombie inbound processor for %u", it->first);
        deleteInbound(it->second);
        it = _zombies.erase(it);
        removed++;
    }
}

void Group::removeAllZombies() {
    // 0 is the value removeExpiredZombies treats as 'all, no slice'.
    removeExpiredZombies(0);
}

void Group::deleteInboundProcessors() {
    // A list noted and not yet reported still goes out, before the talkers go.
    reportNotedTalkers();
    // No silence pass may run for talkers that are about to be deleted.
    _silencePassDue = false;
    for (auto& [ssrc, processor] : _inbounds) {
        // Unregistered before deletion, so the output keeps no pointer to a freed source.
        if (_audioOutput != nullptr) {
            _audioOutput->unregisterSource(processor);
        }
        deleteInbound(processor);
    }
    // Cleared after the loop, because deleteInbound frees each processor but does not erase its
    // map entry.
    _inbounds.clear();
    // Zombies are already unregistered by retireInbound, so deleting them is enough.
    removeAllZombies();
    _lastInbound = nullptr;
}

void Group::moveInboundsToOutput(AudioOutput* from, AudioOutput* to) {
    for (auto& [ssrc, processor] : _inbounds) {
        // Either side may be null. A null from only registers and a null to only unregisters, as
        // when the group gains or loses its output. Zombies are not moved.
        if (from != nullptr) {
            from->unregisterSource(processor);
        }
        if (to != nullptr) {
            // A talker that arrived while the group had no output plays from
            // its next packet on.
            processor->setOutput(true);
            to->registerSource(processor);
        }
    }
}

// ---------------------------------------------------------------------------
// Intake
// ---------------------------------------------------------------------------

int Group::processInboundRtp(const uint8_t* bytes, size_t size, uint32_t ssrc, uint16_t sequence, uint64_t connectionId,
                             bool hasTargets, uint64_t now) {
    // The engine's packet pool is consulted at most once per kRtpPoolCheckIntervalMs. Between
    // checks, the cached answer decides whether packets are held back.
    if (Utils::elapsedSince(_rtpPoolCheckedAt, now) >= kRtpPoolCheckIntervalMs) {
        _rtpPoolCheckedAt = now;
        _rtpPacketsHeldBack = _engine->isRtpPacketPoolLow();
    }
    bool created = false;
    InboundRtpProcessor* processor = findInboundRtpProcessor(ssrc, true);
    if (processor == nullptr) {
        // A zombie coming back costs no new processor; whether it gets
        // packets is decided below as for any other.
        if (_rtpPacketsHeldBack && _zombies.count(ssrc) == 0) {
            _engine->countRtpProcessorAllocationDenied();
            return rrNoProcessor;
        }
        processor = createInboundRtpProcessor(ssrc);
        if (processor == nullptr) {
            return rrNoProcessor;
        }
        // A resurrected zombie also counts as created: it is prepared again, and its details are
        // reported as new.
        created = true;
        prepareNewInbound(processor, connectionId, hasTargets);
    }
    // While the pool is low, output processors that have not yet been served
    // kEstablishedTalkerPolls polls get no packets, and each refused packet counts as an error.
    // Established talkers keep playing.
    if (_rtpPacketsHeldBack && processor->isOutput() && processor->getServedPolls() < kEstablishedTalkerPolls) {
        _rxTraffic.errors++;
        return InboundRtpProcessor::rcNoPacket;
    }

    // Read before processing, so a talker change is noted only on the packet that actually ends
    // the transmission.
    const bool endedBefore = processor->isEndOfTransmission();
    bool flags[InboundRtpProcessor::kOutFlagCount] = {};
    const int32_t result = processor->process(bytes, size, flags, _batchArrivedAtMs);
    // Queued and no-payload packets go on. Dropped, mismatched and ignored packets return without
    // being counted as errors. Every other result counts as an error.
    switch (result) {
        case InboundRtpProcessor::rcQueued:
        case InboundRtpProcessor::rcNoPayload:
            break;
        case rrDropped:
        case InboundRtpProcessor::rcSubTagMismatch:
        case InboundRtpProcessor::rcIgnored:
            return result;
        default:
            _rxTraffic.errors++;
            return result;
    }

    if (flags[InboundRtpProcessor::ofQueued]) {
        // Refreshed on each queued packet. Registration with the output happens only on the first
        // queued packet after the processor was created or retired.
        _rxStartedAt = now;
        if (!processor->isRegisteredWithSpeaker()) {
            _rxActive = true;
            // Rx-started is sent here only when this is the sole live processor. With others
            // already live, reception is already under way.
            if (_inbounds.size() == 1) {
                eventSink()->onGroupRxStarted(_id.c_str(), "");
            }
            processor->setRegisteredWithSpeaker(true);
            if (_audioOutput != nullptr) {
                _audioOutput->registerSource(processor);
            }
        }
    }

    const InboundTalkerRecord talker = processor->getTalker();
    if (flags[InboundRtpProcessor::ofPriorityChanged]) {
        // Only rises here, and checkForRxEnd resets it to 0. The silence pass itself is deferred
        // to applyNotedTalkerChanges.
        _highestRxPriority = std::max(_highestRxPriority, talker.priority);
        _silencePassDue = true;
    }

    // Clearing first means the next comparison sees a change. For example, txId 7 with the
    // invalidated flag is reset to 0 and then set back to 7 with a fresh time.
    if ((talker.txFlags & GroupRtpHeaderExtension::kFlagTidInvalidated) != 0) {
        _lastInboundTxId = 0;
        _lastInboundTxIdAt = 0;
    }
    if (talker.txId != _lastInboundTxId) {
        _lastInboundTxId = talker.txId;
        _lastInboundTxIdAt = now;
    }

    // An ending packet goes no further: no detail report and no arbitration against local
    // transmission.
    if (flags[InboundRtpProcessor::ofEndOfTransmission]) {
        if (!endedBefore) {
            noteTalkersChanged();
        }
        checkForRxEnd();
        return result;
    }

    // Groups make their processors without a voice-activity detector; one
    // given to a processor says here when the talker's voice comes and goes.
    if (flags[InboundRtpProcessor::ofVoiceActivityChanged]) {
        if (AudioUtils::Vad* vad = processor->getVad()) {
            if (vad->isVoice()) {
                TESSAL_LOG_LIMITED(TESSAL_LOGI, kGroupInboundsTag, this, "vad VOICE ON - fire event to indicate!");
            } else {
                TESSAL_LOG_LIMITED(TESSAL_LOGI, kGroupInboundsTag, this, "vad VOICE OFF - fire event to indicate!");
            }
        }
    }

    // Queued alone is routine. A new processor, or any other raised flag, changes what the talker
    // list shows.
    bool detailsChanged = created;
    for (size_t i = 0; i < InboundRtpProcessor::kOutFlagCount; ++i) {
        if (i != InboundRtpProcessor::ofQueued && i != InboundRtpProcessor::ofEndOfTransmission && flags[i]) {
            detailsChanged = true;
        }
    }
    if (detailsChanged) {
        applySpecializerMute(processor, talker);
        noteTalkersChanged();
        // Reception that had ended and restarts on an existing talker is reported again here,
        // since the queued branch only reports for a lone processor.
        if (flags[InboundRtpProcessor::ofRxRestarted] && !_rxActive) {
            _rxActive = true;
            eventSink()->onGroupRxStarted(_id.c_str(), "");
        }
    }

    // Every packet that gets this far is weighed against local transmission by its talker's
    // priority.
    arbitrateTxAgainstTalker(talker.priority, ssrc, sequence);
    return result;
}

void Group::prepareNewInbound(InboundRtpProcessor* processor, uint64_t connectionId, bool hasTargets) {
    const uint32_t ssrc = processor->getSsrc();
    // The rx subchannel tag is truncated to 16 bits to match the processor's expected tag.
    processor->setExpectedSubTag(static_cast<uint16_t>(_rxSubchannelTag));
    // Nothing would play what it decodes. Set either way: a zombie coming
    // back kept the flag of its first life, when the group may have had
    // neither output nor targets.
    processor->setOutput(_audioOutput != nullptr || hasTargets);
    // Bridged processors hand over what they play; so do all while the
    // group measures its received PCM power.
    processor->setNotify(hasTargets || _rxPcmPower != nullptr);
    // Only bridged processors get a lateness bound; 0 otherwise.
    processor->setLatenessBoundMs(hasTargets ? bridgedLatenessBoundMs() : 0);
    // A name already learned over RTCP for this SSRC is applied to the new processor.
    auto cname = _rtcpCnames.find(ssrc);
    if (cname != _rtcpCnames.end()) {
        processor->setCname(cname->second.cname.c_str());
        TESSAL_LOGD(kGroupInboundsTag, "added inbound processor %p for ssrc %u with rtcp cname '%s'",
                    static_cast<void*>(processor), ssrc, LimitedLog::Quoted(cname->second.cname).c_str());
    } else {
        TESSAL_LOGD(kGroupInboundsTag, "added inbound processor %p for ssrc %u", static_cast<void*>(processor), ssrc);
    }
    // Packets from the priority-translation connection take that translation's priority. All
    // others take the group's default rx priority.
    processor->setForcedPriority(connectionId == kPriorityTranslationConnectionId
                                     ? _config.priorityTranslation.priority
                                     : static_cast<int32_t>(_config.defaultAudioPriority.rx));
    processor->setAliasMode(static_cast<int32_t>(_config.inboundAliasGenerationPolicy));
    if (_config.anonymousAlias.empty()) {
        processor->setDefaultAlias(nullptr);
    } else {
        // Room for kAliasBytes plus a terminator. The copy is truncated to fit, and an empty
        // configured alias passes null instead.
        char alias[InboundTalkerRecord::kAliasBytes + 1] = {};
        Utils::copyUtf8Truncated(alias, _config.anonymousAlias.c_str(), sizeof(alias), true);
        processor->setDefaultAlias(alias);
    }
    // Every new or resurrected talker makes sure the expiry check runs. The call returns at once
    // when the timer already exists.
    startExpiryTimer();
}

void Group::applySpecializerMute(InboundRtpProcessor* processor, const InboundTalkerRecord& talker) {
    // Mutes at most once per processor. An already muted processor, or a packet without the
    // RX-mute flag, returns at once.
    if (processor->isMutedBySpecializer() || (talker.txFlags & GroupRtpHeaderExtension::kFlagRxMuteSpc) == 0) {
        return;
    }
    if (talker.specializer == 0) {
        // The flag comes with every packet of the talker.
        TESSAL_LOG_LIMITED(
            TESSAL_LOGW, kGroupInboundsTag, this,
            "received indication of specializer-based RX mute but no specializer is present or indicated");
        return;
    }
    const auto& affinities = _config.specializerAffinities;
    // Only specializers listed in the group's affinities cause a local mute. Any other specializer
    // is ignored.
    if (std::find(affinities.begin(), affinities.end(), talker.specializer) != affinities.end()) {
        TESSAL_LOG_LIMITED(TESSAL_LOGI, kGroupInboundsTag, this,
                           "received specializer of %u which requires local rx mute",
                           static_cast<unsigned>(talker.specializer));
        processor->setMutedBySpecializer(true);
        noteTalkersChanged();
    }
}

void Group::applyNotedTalkerChanges() {
    // With more than kTalkerPassImmediateTalkers live talkers, passes are spaced at least
    // kTalkerPassIntervalMs apart. Skipped changes stay noted for the next call, which the expiry
    // check makes on each run.
    if (!_talkersChanged && !_silencePassDue) {
        return;
    }
    const uint64_t now = nowMs();
    if (_inbounds.size() > kTalkerPassImmediateTalkers &&
        Utils::elapsedSince(_lastTalkerPassAt, now) < kTalkerPassIntervalMs) {
        return;
    }
    _lastTalkerPassAt = now;
    reportNotedTalkers();
    if (_silencePassDue) {
        _silencePassDue = false;
        setInboundsSilenceBasedOnPriority();
    }
}

// Two passes: find the highest priority, then silence everything below it. Priorities 3, 5, 5
// silence the 3 and leave both 5s playing; equal priorities silence none; an empty map does
// nothing.
void Group::setInboundsSilenceBasedOnPriority() {
    uint8_t highest = 0;
    for (auto& [ssrc, processor] : _inbounds) {
        highest = std::max(highest, processor->getTalker().priority);
    }
    size_t silenced = 0;
    for (auto& [ssrc, processor] : _inbounds) {
        const bool silence = processor->getTalker().priority < highest;
        processor->setSilenced(silence);
        silenced += silence ? 1 : 0;
    }
    TESSAL_LOGD(kGroupInboundsTag,
                "{%p} %s setInboundsSilenceBasedOnPriority processed %zu inbounds, %zu silenced, %zu unsilenced",
                static_cast<void*>(this), _logId.c_str(), _inbounds.size(), silenced, _inbounds.size() - silenced);
}

bool Group::isSourceIgnored(const InboundTalkerRecord& talker) {
    // Matches by node id or alias against the group's ignore list.
    return ConfigurationObjects::matchesAnySource(_config.ignoreSources, talker.nodeId,
                                                  reinterpret_cast<const uint8_t*>(talker.alias));
}

void Group::checkForRxEnd() {
    // Ends only when reception is active, audio is enabled, no processor is registered with the
    // output, and every processor has ended or is inactive beyond 1. An empty map passes every
    // test.
    if (!_rxActive) {
        return;
    }
    if (!_config.audio.enabled) {
        return;
    }
    for (auto& [ssrc, processor] : _inbounds) {
        if (processor->isRegisteredWithSpeaker()) {
            return;
        }
    }
    const uint64_t now = nowMs();
    for (auto& [ssrc, processor] : _inbounds) {
        if (!processor->isEndOfTransmission() && !processor->isInactiveBeyond(now, 1)) {
            return;
        }
    }
    _highestRxPriority = 0;
    _rxStartedAt = 0;
    _rxActive = false;
    eventSink()->onGroupRxEnded(_id.c_str(), "");
}

// ---------------------------------------------------------------------------
// The expiry check
// ---------------------------------------------------------------------------

void Group::startExpiryTimer() {
    // One timer per group. A later call while it runs does nothing.
    if (_expiryTimer != 0) {
        return;
    }
    TimerManager* timers = _engine->getTimerManager();
    // With no timer manager no timer is set, and expiry checks do not run.
    if (timers == nullptr) {
        return;
    }
    ExpiryTimerRegistry& registry = expiryTimerRegistry();
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        // Registered before the timer is set, so the first callback already finds the group.
        _expiryTimerToken = ++registry.nextToken;
        registry.groups[_expiryTimerToken] = this;
    }
    // The timer holds a group reference, which stopExpiryTimer releases.
    addRef();
    // Settings of 0 or below become 1 ms. The timer repeats until cancelled.
    const int32_t interval = std::max(1, _engine->getGroupHostSettings().rtpExpirationCheckIntervalMs);
    _expiryTimer = timers->setTimer(&Group::onExpiryTimer, reinterpret_cast<void*>(_expiryTimerToken),
                                    static_cast<uint64_t>(interval), true);
}

void Group::stopExpiryTimer() {
    if (_expiryTimer == 0) {
        return;
    }
    {
        // Unregistered first, under the lock. A callback already past its lookup holds its own
        // reference; any later one finds nothing and returns.
        ExpiryTimerRegistry& registry = expiryTimerRegistry();
        std::lock_guard<std::mutex> guard(registry.lock);
        registry.groups.erase(_expiryTimerToken);
    }
    if (TimerManager* timers = _engine->getTimerManager()) {
        timers->cancelTimer(_expiryTimer);
    }
    _expiryTimer = 0;
    _expiryTimerToken = 0;
    // The timer's reference is dropped last, since it may be the group's final one.
    release();
}

bool Group::onExpiryTimer(uint64_t, void* token) {
    Group* group = nullptr;
    {
        ExpiryTimerRegistry& registry = expiryTimerRegistry();
        std::lock_guard<std::mutex> guard(registry.lock);
        auto it = registry.groups.find(reinterpret_cast<uint64_t>(token));
        if (it == registry.groups.end()) {
            return true;
        }
        group = it->second;
        // Taken under the lock, this reference keeps the group alive through the check even if
        // stopExpiryTimer runs meanwhile.
        group->addRef();
    }
    group->checkForExpiredInbounds();
    group->release();
    return true;
}

void Group::checkForExpiredInbounds() {
    // A check that waits already sees every processor when it runs: a second
    // one would only add to the executor's queue while it is behind.
    if (_expiryTaskWaiting.exchange(true)) {
        return;
    }
    // Reference for the queued task, released by the task or on a failed submit.
    addRef();
    if (_executor == nullptr || !_executor->submit("checkForExpiredInbounds", [this]() {
            // Cleared before the work starts, so a tick that arrives during the run can queue the
            // next check.
            _expiryTaskWaiting = false;
            expireInbounds();
            release();
        })) {
        // On a failed submit, the flag and the reference are undone so a later tick can try again.
        _expiryTaskWaiting = false;
        release();
    }
}

void Group::expireInbounds() {
    const uint64_t now = nowMs();
    const bool logStats = _engine->getGroupHostSettings().logRtpJitterBufferStats;
    // A processor still active is not ready, and finding that out costs an
    // atomic read. One past its inactivity may be released to play out or be
    // ready to go, which costs more, and so does its clean-up: at most a
    // slice of those per check. The next check goes on from the first one
    // this check left, round the map in SSRC order, so that processors that
    // wait to play out do not hold back the ones after them.
    std::vector<InboundRtpProcessor*> ready;
    size_t examined = 0;
    bool resumeSet = false;
    uint32_t resumeAt = 0;
    auto visit = [&](uint32_t ssrc, InboundRtpProcessor* processor) {
        bool due = false;
        if (processor->isInactiveBeyond(now, 1)) {
            // Worked example with a slice of 2: SSRCs 10, 20, 30, 40 all inactive. The first check
            // examines 10 and 20 and resumes at 30. The next examines 30 and 40, then stops at 10
            // and resumes there.
            if (examined == kExpirySlice) {
                if (!resumeSet) {
                    resumeSet = true;
                    resumeAt = ssrc;
                }
                return;
            }
            examined++;
            due = processor->isReadyForRemoval(now);
        }
        if (due) {
            ready.push_back(processor);
        } else if (logStats && Utils::elapsedSince(_lastStatsLogAt, now) > 2000) {
            _lastStatsLogAt = now;
            processor->logStats();
        }
    };
    // If the resume SSRC has left meanwhile, the walk starts at the next higher one.
    const auto from = _inbounds.lower_bound(_expiryResumeSsrc);
    for (auto it = from; it != _inbounds.end(); ++it) {
        visit(it->first, it->second);
    }
    for (auto it = _inbounds.begin(); it != from; ++it) {
        visit(it->first, it->second);
    }
    // When every inactive processor fit in the slice, the next check starts from the lowest SSRC.
    _expiryResumeSsrc = resumeSet ? resumeAt : 0;

    // Retired after the walk, because retireInbound erases from the map being iterated.
    if (!ready.empty()) {
        TESSAL_LOGD(kGroupInboundsTag, "{%p} %s cleanup starting", static_cast<void*>(this), _logId.c_str());
        for (InboundRtpProcessor* processor : ready) {
            retireInbound(processor);
        }
        // Once for the slice: the end of reception first, then the list, as
        // a single clean-up orders them.
        checkForRxEnd();
        notifyRxSpeakersChanged();
        setInboundsSilenceBasedOnPriority();
        // The silence pass just ran, so a pending one is cleared.
        _silencePassDue = false;
        TESSAL_LOGD(kGroupInboundsTag, "{%p} %s cleanup ended", static_cast<void*>(this), _logId.c_str());
    }
    // What the receive path noted since its last pass (under a flood).
    applyNotedTalkerChanges();
    // Zombies do not keep the timer running. The next new or resurrected talker restarts it
    // through prepareNewInbound.
    if (_inbounds.empty()) {
        stopExpiryTimer();
    }
}

// ---------------------------------------------------------------------------
// IInboundRtpProcessorOwner
// ---------------------------------------------------------------------------

int32_t Group::translateInboundRtpPayloadType(int32_t payloadType) {
    // Values outside the 16-bit range pass through untranslated.
    if (payloadType < 0 || payloadType > 0xFFFF) {
        return payloadType;
    }
    return ConfigurationObjects::translateRtpPayloadType(_config.inboundRtpPayloadTypeTranslations,
                                                         static_cast<uint16_t>(payloadType));
}

void Group::onAudioPolled(InboundRtpProcessor* processor, const int16_t* samples, size_t count) {
    if (samples == nullptr || count == 0) {
        return;
    }
    // The samples are copied into an engine buffer before the hand-over leaves this call.
    ReferencedBuffer* buffer = _engine->allocateInputAudioBuffer(samples, count);
    if (buffer == nullptr) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kGroupInboundsTag, this, "onAudioPolled cannot allocate audio buffer");
        return;
    }
    const uint64_t arrived = processor->getPlayingArrivalMs();
    // The deadline counts from the playing packet's arrival, or from now when the processor
    // reports 0.
    postHandOver("onAudioPolled", processor->getSsrc(), buffer, bridgedDeadline(arrived != 0 ? arrived : nowMs()),
                 &Group::onPolledAudioTask);
}

void Group::postHandOver(const char* name, uint32_t ssrc, ReferencedBuffer* buffer, uint64_t deadlineMs,
                         void (Group::*task)(uint32_t, ReferencedBuffer*, uint64_t)) {
    // Both the group reference and the buffer reference are released after the task runs, or at
    // once if the submit fails.
    addRef();
    if (_executor == nullptr || !_executor->submit(name, [this, ssrc, buffer, deadlineMs, task]() {
            (this->*task)(ssrc, buffer, deadlineMs);
            buffer->release();
            release();
        })) {
        buffer->release();
        release();
    }
}

void Group::onPolledAudioTask(uint32_t ssrc, ReferencedBuffer* buffer, uint64_t deadlineMs) {
    if (_rxPcmPower) {
        const auto* samples = reinterpret_cast<const int16_t*>(buffer->data().data());
        // The byte length is halved to count samples; for example, 640 bytes makes 320 samples.
        _rxPcmPower->add(samples, static_cast<size_t>(buffer->data().length()) / sizeof(int16_t));
    }
    for (Group* target : _bridgeTargets) {
        // Targets whose output detail is bomNone receive nothing. The others get the audio with no
        // extension.
        if (target->_config.bridgeTargetOutputDetail.mode !=
            ConfigurationObjects::GroupBridgeTargetOutputDetail::bomNone) {
            target->queueToTransmitter(ssrc, nullptr, buffer, deadlineMs);
        }
    }
}

void Group::onRtpHeaderExtensionReceived(InboundRtpProcessor* processor, const uint8_t* data, size_t length) {
    // Only bridging uses the extensions (the notify flag also serves PCM
    // power measurement).
    if (data == nullptr || length == 0 || _bridgeTargets.empty()) {
        return;
    }
    ReferencedBuffer* buffer = _engine->allocateInboundPacketBuffer(data, length);
    if (buffer == nullptr) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kGroupInboundsTag, this, "onRtpHeaderExtensionReceived cannot allocate buffer");
        return;
    }
    // Called while the receive task hands the packet to the processor.
    const uint64_t arrived = _batchArrivedAtMs != 0 ? _batchArrivedAtMs : nowMs();
    postHandOver("onRtpHeaderExtensionReceived", processor->getSsrc(), buffer, bridgedDeadline(arrived),
                 &Group::onReceivedHeaderExtensionTask);
}

void Group::onReceivedHeaderExtensionTask(uint32_t ssrc, ReferencedBuffer* extension, uint64_t deadlineMs) {
    for (Group* target : _bridgeTargets) {
        if (target->_config.bridgeTargetOutputDetail.mode !=
            ConfigurationObjects::GroupBridgeTargetOutputDetail::bomNone) {
            // The mirror of the audio task: the extension is sent with no audio.
            target->queueToTransmitter(ssrc, extension, nullptr, deadlineMs);
        }
    }
}

void Group::onInboundProcessorJitterBufferHintsUpdate(const InboundRtpProcessor::_JitterBufferHints_t* hints) {
    // Hints with either count at 0 are ignored.
    if (hints == nullptr || hints->releaseSamples == 0 || hints->minSamples == 0) {
        return;
    }
    // The task captures this copy, so it does not depend on the caller's hints after the call
    // returns.
    const InboundRtpProcessor::_JitterBufferHints_t copy = *hints;
    addRef();
    if (_executor == nullptr || !_executor->submit("onInboundProcessorJitterBufferHintsUpdate", [this, copy]() {
            averageJitterHints(copy);
            release();
        })) {
        release();
    }
}

void Group::averageJitterHints(const InboundRtpProcessor::_JitterBufferHints_t& hints) {
    _jitterHints.updateCount += 1;
    const double n = _jitterHints.updateCount;
    const uint64_t values[2] = {hints.releaseSamples, hints.minSamples};
    for (size_t i = 0; i < 2; ++i) {
        double& average = _jitterHints.runningAverages[i];
        // Moving average with weight 2/(n+1). The first update takes the value outright; at n = 3
        // the weight is 0.5, so an average of 100 and a value of 200 give 150. The stored average
        // is truncated to an integer.
        average += (static_cast<double>(values[i]) - average) * 2.0 / (n + 1.0);
        _jitterHints.averages[i] = static_cast<uint64_t>(average);
    }
}

void Group::getGroupRxAudioState(GroupRxAudioState& state) {
    state.rxMuted = _config.audio.outputMuted;
    state.transmitting = _transmitting;
    state.fullDuplex = _config.txAudio.fdx;
    state.leftPercent = _config.audio.outputLevelLeft;
    state.rightPercent = _config.audio.outputLevelRight;
    state.gainPercent = _config.audio.outputGain;
}

const char* Group::getGroupId() {
    return _id.c_str();
}

const char* Group::getGroupName() {
    return _config.name.c_str();
}

IPooledPacket::IAllocator* Group::getPacketAllocator() {
    return _engine->getPacketAllocator();
}

RtpPayloadManager* Group::getRtpPayloadManager() {
    return _engine->getRtpPayloadManager();
}

void Group::onInboundRtpProcessorDrained(uint32_t ssrc) {
    // The drain is handed to the engine with the group's id rather than acted on here.
    _engine->onNotifyGroupInboundRtpProcessorDrained(_id.c_str(), ssrc);
}

uint64_t Group::getSystemFlags() {
    return _engine->getSystemFlags();
}

uint64_t Group::steadyNowMs() {
    // The same clock that zombie deadlines and the expiry check use.
    return nowMs();
}
