// A group's receive rules (Group::setRules): the application's JSON text of
// per-talker mute and levels by alias, node id or SSRC. Any text is taken:
// what cannot be read ends the reading quietly, and the call answers true.

#include "fuzz/FuzzTarget.h"
#include "tessal/group/Group.h"
#include "tessal/group/testing/FakeGroupHost.h"

#include <string>

namespace {

struct RulesGroup {
    RulesGroup() {
        group = new Group();
        group->addRef();
        group->setEngine(&host);
        ConfigurationObjects::Group c;
        c.type = ConfigurationObjects::Group::gtAudio;
        c.id = "fuzz-rules";
        c.timeline.enabled = false;
        c.audio.outputId = -1;
        c.txAudio.internalEncoder = static_cast<int32_t>(host.payloads().getCodecIdByName("ctG711ulaw"));
        int rc = 0;
        FUZZ_CHECK(group->configure(c, &rc));
    }
    ~RulesGroup() { group->release(); }

    TestSupport::FakeGroupHost host;
    Group* group = nullptr;
};

}  // namespace

TESSAL_FUZZ_TARGET(GroupRules) {
    static RulesGroup rules;
    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(rules.group->setRules(text.c_str()));
    return 0;
}
