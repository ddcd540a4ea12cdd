#pragma once

// Test helper: the fixture of the group tests that run groups on real
// loopback connections. Its own TaskExecutor plays "engineMainQ" with a
// FakeGroupHost; the groups a test makes are created, configured and joined
// there, and left and dropped again at the end of the test.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/exec/TaskExecutor.h"
#include "config/Group.h"
#include "tessal/group/Group.h"
#include "tessal/group/testing/FakeGroupHost.h"

namespace TestSupport {

class GroupFixture : public ::testing::Test {
protected:
    using GroupConfig = ConfigurationObjects::Group;
    static constexpr int kPatienceMs = 20000;

    void SetUp() override {
        main.setName("engineMainQ");
        main.start();
    }
    void TearDown() override {
        resetGroups();
        main.stop();
    }
    // Leaves and drops every group made so far.
    void resetGroups() {
        onMain([&] {
            for (Group* g : groups) {
                g->clearBridgeTargets();
            }
            for (Group* g : groups) {
                g->leave(false);
                g->release();
            }
        });
        groups.clear();
        drain();
    }

    void onMain(const std::function<void()>& fn) { main.submitAndWait("test", fn); }
    // Returns once everything posted to "engineMainQ" before it has run.
    void drain() { onMain([] {}); }

    // A group of that type on loopback: receiving on rxPort, sending to
    // txPort, not advertised.
    static GroupConfig loopbackConfig(GroupConfig::Type_t type, const std::string& id, int rxPort, int txPort) {
        GroupConfig c;
        c.type = type;
        c.id = id;
        c.name = id;
        c.interfaceName = "lo";
        c.rx.address = "127.0.0.1";
        c.rx.port = rxPort;
        c.tx.address = "127.0.0.1";
        c.tx.port = txPort;
        c.blockAdvertising = true;
        return c;
    }

    // Created, configured and (unless told otherwise) joined on "engineMainQ".
    Group* makeGroup(const GroupConfig& c, bool join = true) {
        Group* g = nullptr;
        onMain([&] {
            g = new Group();
            g->addRef();
            g->setEngine(&host);
            g->setExecutor(&main);
            g->setId(c.id);
            int rc = 0;
            EXPECT_TRUE(g->configure(c, &rc)) << rc;
            if (join) {
                g->join();
            }
        });
        groups.push_back(g);
        return g;
    }

    size_t eventsFor(const std::string& name, const std::string& id) {
        size_t n = 0;
        for (const auto& e : host.notifications.events()) {
            n += (e.name == name && e.id == id) ? 1 : 0;
        }
        return n;
    }

    FakeGroupHost host;
    TaskExecutor main;
    std::vector<Group*> groups;
};

}  // namespace TestSupport
