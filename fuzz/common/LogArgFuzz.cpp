// The reader of the argument logging: a readable document is shown as JSON
// with every secret member masked, at any depth, in printable ASCII whatever
// bytes its texts hold.

#include "common/sys/LogArgs.h"
#include "config/ConfigurationObjectBase.h"
#include "fuzz/FuzzTarget.h"

namespace {

using ConfigurationObjects::json;

// Walks objects and arrays at any depth; any member named key, certificateKey, cryptoPassword or
// password must hold exactly the mask text, every other member is searched in turn, and scalars
// pass.
bool secretsMasked(const json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string& key = it.key();
            if (key == "key" || key == "certificateKey" || key == "cryptoPassword" || key == "password") {
                if (it.value() != "********") {
                    return false;
                }
            } else if (!secretsMasked(it.value())) {
                return false;
            }
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            if (!secretsMasked(element)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

TESSAL_FUZZ_TARGET(LogArg) {
    // The comma expression calls setLogArgClasses once per process through the static's
    // initializer, not on every run.
    static const bool enabled = (Logging::setLogArgClasses("[*]"), true);
    (void)enabled;
    const std::string text = FuzzSupport::inputText(data, size);
    const std::string shown = Logging::maskArgumentForLog(text.c_str());
    for (const char c : shown) {
        FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
    }
    json original;
    // Only input the reader accepts must come back as JSON text that reads again.
    if (ConfigurationObjects::parseJsonText(text.c_str(), original)) {
        json masked;
        FUZZ_CHECK(ConfigurationObjects::parseJsonText(shown.c_str(), masked));
        FUZZ_CHECK(secretsMasked(masked));
    } else {
        // rfind at position 0 tests only that the shown text begins with this prefix.
        FUZZ_CHECK(shown.rfind("(unreadable text of ", 0) == 0);
    }
    // Run for its own sake; nothing checks what it logs.
    Logging::logArg("fuzz", "GROUP", text.c_str());
    return 0;
}
