#pragma once

// The settings an election node carries around its state machine: hook
// scripts, logging switches, the election status report, periodic commands,
// the CoT envelope, the election gate and the active health check. Plain
// values; the election copies them when it is set up from a node.
//
// Every reader is keyed: the node reader (NsmNode.h) reads a settings object
// only when the node holds its key, and then resets it and reads every key
// from the value, so a value that is not an object gives the defaults. Texts
// are taken only from JSON strings, 32-bit numbers from JSON numbers and
// booleans (cut toward zero), booleans only from JSON booleans; anything else
// gives the member's default. Nothing is range-checked here: the election
// judges zero intervals or empty commands when it starts.

#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// Hook commands run on election events (key "scripts"); empty: no hook.
class NsmNodeScripts : public ConfigurationObject<NsmNodeScripts> {
public:
    std::string onIdle;             // a resource enters IDLE
    std::string beforeGoingActive;  // before going active; its output can supply the token range
    std::string onGoingActive;      // a resource enters GOING_ACTIVE
    std::string beforeActive;       // before becoming ACTIVE; its answer decides whether it may
    std::string onActive;           // a resource enters ACTIVE
    std::string inDashboard;        // handed to the state machine; nothing depends on it
    std::string onStatusReport;     // run after the status report is written

    static const FieldTable<NsmNodeScripts>& fields();
};

// Logging switches of a node (key "logging"): read, copied and written back;
// no behaviour depends on them.
class NsmNodeLogging : public ConfigurationObject<NsmNodeLogging> {
public:
    int32_t level = 3;
    bool dashboard = false;
    bool logCommandOutput = false;
    bool logResourceStates = false;

    static const FieldTable<NsmNodeLogging>& fields();
};

// Extra updates of the election status report on events (key "immediate" of
// "statusReport").
class NsmNodeStatusReportImmediateConfiguration
    : public ConfigurationObject<NsmNodeStatusReportImmediateConfiguration> {
public:
    bool enabled = false;
    int32_t minIntervalSecs = 3;  // least time between two immediate updates
    bool onStateChange = true;
    bool onOwnerChange = true;

    static const FieldTable<NsmNodeStatusReportImmediateConfiguration>& fields();
};

// The election status report of a node (key "statusReport"); also the
// daemon-wide one of the "nsm" section. "immediate" is read only when the
// "statusReport" value is an object holding it.
class NsmNodeStatusReportConfiguration : public ConfigurationObject<NsmNodeStatusReportConfiguration> {
public:
    std::string fileName;  // where the status JSON is written
    int32_t intervalSecs = 60;
    bool enabled = false;
    std::string runCmd;  // run after the report is written
    bool includeResourceDetail = false;
    NsmNodeStatusReportImmediateConfiguration immediate;

    static const FieldTable<NsmNodeStatusReportConfiguration>& fields();
};

// One entry of "periodics": a command run at a fixed interval. Entries with an
// empty id or command stay in the list.
class NsmNodePeriodic : public ConfigurationObject<NsmNodePeriodic> {
public:
    std::string id;
    int32_t intervalSecs = 1;
    std::string command;  // shell command line; its output can supply the token range

    static const FieldTable<NsmNodePeriodic>& fields();
};

// The command that supplies the node's position (key "locationPoll" of
// "cot"), read only when the "cot" value is an object holding it.
class NsmNodeCotLocationPollSettings : public ConfigurationObject<NsmNodeCotLocationPollSettings> {
public:
    bool enabled = false;
    std::string runCmd;
    int32_t intervalSecs = 10;
    bool failClosed = true;  // on a failed poll keep the last fix (true) or clear the position

    static const FieldTable<NsmNodeCotLocationPollSettings>& fields();
};

// The CoT (Cursor-on-Target) envelope of election packets (key "cot"). The
// five position members are texts: only JSON strings are taken.
class NsmNodeCotSettings : public ConfigurationObject<NsmNodeCotSettings> {
public:
    bool useCot = false;
    std::string uid;
    std::string type;
    std::string how;
    std::string lat;
    std::string lon;
    std::string ce;
    std::string hae;
    std::string le;
    std::string callsign;
    std::string detailJson;  // extra detail of the event, as JSON text
    bool announceWhenIdle = false;
    int32_t idleIntervalSecs = 30;
    NsmNodeCotLocationPollSettings locationPoll;

    static const FieldTable<NsmNodeCotSettings>& fields();
};

// The external command that decides whether the node takes part in the
// election (key "electionGate").
class NsmNodeElectionGateSettings : public ConfigurationObject<NsmNodeElectionGateSettings> {
public:
    bool enabled = false;
    std::string runCmd;  // "1": take part, "0": stay idle
    int32_t intervalSecs = 2;
    bool failClosed = true;  // a failed or other answer keeps the node idle

    static const FieldTable<NsmNodeElectionGateSettings>& fields();
};

// The external health check of active resources (key "activeHealthCheck").
class NsmNodeActiveHealthCheckSettings : public ConfigurationObject<NsmNodeActiveHealthCheckSettings> {
public:
    bool enabled = false;
    std::string runCmd;
    int32_t intervalSecs = 5;
    int32_t unhealthyGraceMs = 5000;   // between a failed check and the release of the resource
    int32_t releaseCooldownSecs = 30;  // after such a release, before the resource rejoins
    bool failClosed = true;            // an indeterminate answer counts as a failed check

    static const FieldTable<NsmNodeActiveHealthCheckSettings>& fields();
};

}  // namespace ConfigurationObjects
