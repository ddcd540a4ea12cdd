#include "config/EnginePolicy.h"

namespace ConfigurationObjects {

// Sections and lists are each read under their own guard (readSection and
// readObjectList catch everything), so one bad member never stops the rest.
const FieldTable<EnginePolicy>& EnginePolicy::fields() {
    using P = EnginePolicy;
    static const auto table = FieldTable<P>(ReadStart::afterReset)
                                  .field("dataDirectory", &P::dataDirectory)
                                  .section("security", &P::security)
                                  .section("networking", &P::networking)
                                  .section("audio", &P::audio)
                                  .section("discovery", &P::discovery)
                                  .section("logging", &P::logging)
                                  .section("internals", &P::internals)
                                  .section("timelines", &P::timelines)
                                  .section("database", &P::database)
                                  .section("namedAudioDevices", &P::namedAudioDevices)
                                  .list("externalCodecs", &P::externalCodecs)
                                  .list("rtpMap", &P::rtpMap)
                                  .section("statusReport", &P::statusReport);
    return table;
}

}  // namespace ConfigurationObjects
