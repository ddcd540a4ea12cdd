/*
 * Builds, for each daemon configuration class, a table naming its JSON keys, the members they fill
 * and how each is read, in reading order, with every table starting from the object's reset. Each
 * table is a function-local static, made on the first fields() call and reused afterwards.
 * readJson runs the top-level table and then, only when "nsm" was not an object, reads the
 * election nodes from the older top-level keys.
 */
#include "bridge/config/BridgingServerConfiguration.h"

namespace ConfigurationObjects {

const FieldTable<BridgingServerStatusReportConfiguration>& BridgingServerStatusReportConfiguration::fields() {
    using C = BridgingServerStatusReportConfiguration;
    // Text members are listed with keep and the other members with field; the order of the calls
    // is the order in which the keys are read.
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .keep("fileName", &C::fileName)
                                  .field("intervalSecs", &C::intervalSecs)
                                  .field("enabled", &C::enabled)
                                  .keep("runCmd", &C::runCmd)
                                  .field("includeGroupDetail", &C::includeGroupDetail)
                                  .field("includeBridgeDetail", &C::includeBridgeDetail)
                                  .field("includeBridgeGroupDetail", &C::includeBridgeGroupDetail);
    return table;
}

const FieldTable<ExternalHealthCheckResponder>& ExternalHealthCheckResponder::fields() {
    using C = ExternalHealthCheckResponder;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("listenPort", &C::listenPort)
                                  .field("immediateClose", &C::immediateClose);
    return table;
}

const FieldTable<BridgingServerInternals>& BridgingServerInternals::fields() {
    using C = BridgingServerInternals;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .section("watchdog", &C::watchdog)
                                  .field("housekeeperIntervalMs", &C::housekeeperIntervalMs)
                                  .field("nsmUnhealthyBridgeGraceMs", &C::nsmUnhealthyBridgeGraceMs)
                                  .field("nsmResourceReleaseCooldownMs", &C::nsmResourceReleaseCooldownMs)
                                  .section("tuning", &C::tuning);
    return table;
}

const FieldTable<NsmSettings>& NsmSettings::fields() {
    using C = NsmSettings;
    // This table covers only the "nsm" object form; the older top-level "nsmNodes" and "nsmNode"
    // keys are handled by BridgingServerConfiguration::readJson.
    static const auto table =
        FieldTable<C>(ReadStart::afterReset).section("statusReport", &C::statusReport).strictList("nodes", &C::nodes);
    return table;
}

// In reading order: the document's own texts and numbers, the three sections,
// the certificate store, then the engine policy, which must be there (members
// read before it keep their values when it is not), then the rest. "nsm" is
// read here only as an object; readJson handles its older forms.
const FieldTable<BridgingServerConfiguration>& BridgingServerConfiguration::fields() {
    using C = BridgingServerConfiguration;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .keep("id", &C::id)
                                  .number("mode", &C::mode)
                                  .keep("bridgingConfigurationFileName", &C::bridgingConfigurationFileName)
                                  .keep("bridgingConfigurationFileCommand", &C::bridgingConfigurationFileCommand)
                                  .field("bridgingConfigurationFileCheckSecs", &C::bridgingConfigurationFileCheckSecs)
                                  .section("statusReport", &C::statusReport)
                                  .section("externalHealthCheckResponder", &C::externalHealthCheckResponder)
                                  .section("internals", &C::internals)
                                  .keep("certStoreFileName", &C::certStoreFileName)
                                  .keep("certStorePasswordHex", &C::certStorePasswordHex)
                                  .required("enginePolicy", &C::enginePolicy)
                                  .field("configurationCheckSignalName", &C::configurationCheckSignalName)
                                  .section("fipsCrypto", &C::fipsCrypto)
                                  .section("statusUpload", &C::statusUpload)
                                  .section("nsm", &C::nsm);
    return table;
}

void BridgingServerConfiguration::readJson(const json& j, BridgingServerConfiguration& o) {
    // The table resets o and reads every listed key; if it throws (not an object, or no
    // "enginePolicy"), the call ends before any older form is tried.
    fields().read(j, o);

    // The table has read an "nsm" object; a value of another kind has left the
    // election settings at their reset, and the older forms apply.
    auto nsm = j.find("nsm");
    // An "nsm" object ends the reading even when it holds no nodes: with {"nsm": {}, "nsmNodes":
    // [...]} the configuration gets no election nodes.
    if (nsm != j.end() && nsm->is_object()) {
        return;
    }
    auto nodes = j.find("nsmNodes");
    // Reached when "nsm" is absent or not an object; an array here is read into the node list, and
    // nsm.statusReport stays at its reset.
    if (nodes != j.end() && nodes->is_array()) {
        getOptional("nsmNodes", o.nsm.nodes, j);
        return;
    }
    auto single = j.find("nsmNode");
    // Used only when neither form above applied, which includes an "nsmNodes" key that is present
    // but not an array.
    if (single != j.end() && single->is_object()) {
        NsmNode node;
        readSingleNodeObject(*single, node);
        if (!node.id.empty() || !node.stateMachine.networking.address.empty()) {
            o.nsm.nodes.push_back(std::move(node));
        }
    }
}

}  // namespace ConfigurationObjects
