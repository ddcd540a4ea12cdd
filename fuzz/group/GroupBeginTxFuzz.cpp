// An audio group's begin-transmit parameters (Group::beginTxAdvanced): the
// application's JSON text, read member by member ("priority" of any JSON
// type), the alias field with its specializer, the played resource. The
// group is not joined, so every begin that reads its text ends refused
// (-2, or -5 for what cannot be read); the end after it releases a played
// resource and sends nothing.

#include "fuzz/FuzzTarget.h"
#include "tessal/group/Group.h"
#include "tessal/group/testing/FakeGroupHost.h"

#include <string>

namespace {

struct BeginTxGroup {
    BeginTxGroup() {
        group = new Group();
        group->addRef();
        group->setEngine(&host);
        ConfigurationObjects::Group c;
        c.type = ConfigurationObjects::Group::gtAudio;
        c.id = "fuzz-begin-tx";
        c.timeline.enabled = false;
        c.audio.outputId = -1;
        c.audio.inputId = 1;
        c.txAudio.internalEncoder = static_cast<int32_t>(host.payloads().getCodecIdByName("ctG711ulaw"));
        int rc = 0;
        FUZZ_CHECK(group->configure(c, &rc));
    }
    ~BeginTxGroup() { group->release(); }

    TestSupport::FakeGroupHost host;
    Group* group = nullptr;
};

}  // namespace

TESSAL_FUZZ_TARGET(GroupBeginTx) {
    static BeginTxGroup begin;
    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(!begin.group->beginTxAdvanced(text.c_str(), false));
    FUZZ_CHECK(!begin.group->isTransmitting());
    FUZZ_CHECK(begin.group->endTx(2));
    FUZZ_CHECK(begin.host.openFileInputUses() == 0);
    begin.host.notifications.clear();
    return 0;
}
