/*
 * Builds the field table of each node settings type, which maps every JSON key to its member:
 * texts are registered with keep, numbers and booleans with field, and a nested settings object
 * with section. Every table starts with ReadStart::afterReset, so a read first returns the object
 * to its defaults, and a key that is absent or holds the wrong JSON type leaves that default in
 * place. Each table is a function-local static, built on the first call to fields() and then
 * shared by every later read and write of its type.
 */
#include "bridge/config/NsmNodeSettings.h"

namespace ConfigurationObjects {

// Seven hook texts. A hook that is not a JSON string, such as "onIdle":5, reads as empty, which
// means no hook, while its neighbours are still read.
const FieldTable<NsmNodeScripts>& NsmNodeScripts::fields() {
    using C = NsmNodeScripts;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .keep("onIdle", &C::onIdle)
                                  .keep("beforeGoingActive", &C::beforeGoingActive)
                                  .keep("onGoingActive", &C::onGoingActive)
                                  .keep("beforeActive", &C::beforeActive)
                                  .keep("onActive", &C::onActive)
                                  .keep("inDashboard", &C::inDashboard)
                                  .keep("onStatusReport", &C::onStatusReport);
    return table;
}

// The level is a 32-bit number. 4.8 reads as 4 and true as 1, while a text such as "debug" leaves
// the default 3.
const FieldTable<NsmNodeLogging>& NsmNodeLogging::fields() {
    using C = NsmNodeLogging;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("level", &C::level)
                                  .field("dashboard", &C::dashboard)
                                  .field("logCommandOutput", &C::logCommandOutput)
                                  .field("logResourceStates", &C::logResourceStates);
    return table;
}

// Reached only through the "immediate" section of the status report table below; no node key reads
// it directly.
const FieldTable<NsmNodeStatusReportImmediateConfiguration>& NsmNodeStatusReportImmediateConfiguration::fields() {
    using C = NsmNodeStatusReportImmediateConfiguration;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("enabled", &C::enabled)
                                  .field("minIntervalSecs", &C::minIntervalSecs)
                                  .field("onStateChange", &C::onStateChange)
                                  .field("onOwnerChange", &C::onOwnerChange);
    return table;
}

// The section is read from its value only when that value is an object. With "immediate":true it
// stays at its defaults (enabled false, minIntervalSecs 3), while an "intervalSecs" beside it is
// still read.
const FieldTable<NsmNodeStatusReportConfiguration>& NsmNodeStatusReportConfiguration::fields() {
    using C = NsmNodeStatusReportConfiguration;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .keep("fileName", &C::fileName)
                                  .field("intervalSecs", &C::intervalSecs)
                                  .field("enabled", &C::enabled)
                                  .keep("runCmd", &C::runCmd)
                                  .field("includeResourceDetail", &C::includeResourceDetail)
                                  .section("immediate", &C::immediate);
    return table;
}

// One table serves every element of the "periodics" array. An element that is not an object gives
// id "", intervalSecs 1 and command "", and an interval of 2.9 reads as 2.
const FieldTable<NsmNodePeriodic>& NsmNodePeriodic::fields() {
    using C = NsmNodePeriodic;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .keep("id", &C::id)
                                  .field("intervalSecs", &C::intervalSecs)
                                  .keep("command", &C::command);
    return table;
}

// failClosed takes only JSON booleans, so "no" or 0 leave it true and only false turns it off.
const FieldTable<NsmNodeCotLocationPollSettings>& NsmNodeCotLocationPollSettings::fields() {
    using C = NsmNodeCotLocationPollSettings;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("enabled", &C::enabled)
                                  .keep("runCmd", &C::runCmd)
                                  .field("intervalSecs", &C::intervalSecs)
                                  .field("failClosed", &C::failClosed);
    return table;
}

const FieldTable<NsmNodeCotSettings>& NsmNodeCotSettings::fields() {
    using C = NsmNodeCotSettings;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("useCot", &C::useCot)
                                  .keep("uid", &C::uid)
                                  .keep("type", &C::type)
                                  .keep("how", &C::how)
                                  .keep("lat", &C::lat)
                                  .keep("lon", &C::lon)
                                  .keep("ce", &C::ce)
                                  .keep("hae", &C::hae)
                                  .keep("le", &C::le)
                                  .keep("callsign", &C::callsign)
                                  .keep("detailJson", &C::detailJson)
                                  .field("announceWhenIdle", &C::announceWhenIdle)
                                  .field("idleIntervalSecs", &C::idleIntervalSecs)
                                  .section("locationPoll", &C::locationPoll);
    return table;
}

// failClosed takes only a JSON boolean, so 0 leaves it true. A gate value that is not an object,
// such as 7, gives every default.
const FieldTable<NsmNodeElectionGateSettings>& NsmNodeElectionGateSettings::fields() {
    using C = NsmNodeElectionGateSettings;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("enabled", &C::enabled)
                                  .keep("runCmd", &C::runCmd)
                                  .field("intervalSecs", &C::intervalSecs)
                                  .field("failClosed", &C::failClosed);
    return table;
}

const FieldTable<NsmNodeActiveHealthCheckSettings>& NsmNodeActiveHealthCheckSettings::fields() {
    using C = NsmNodeActiveHealthCheckSettings;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("enabled", &C::enabled)
                                  .keep("runCmd", &C::runCmd)
                                  .field("intervalSecs", &C::intervalSecs)
                                  .field("unhealthyGraceMs", &C::unhealthyGraceMs)
                                  .field("releaseCooldownSecs", &C::releaseCooldownSecs)
                                  .field("failClosed", &C::failClosed);
    return table;
}

}  // namespace ConfigurationObjects
