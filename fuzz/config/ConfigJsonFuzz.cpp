// The shared reader of configuration text: it accepts exactly the JSON texts
// that nest no deeper than its limit, and what it reads writes back to the
// same value. The form that gives a reason agrees with it.

#include "config/ConfigurationObjectBase.h"
#include "fuzz/FuzzTarget.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using ConfigurationObjects::json;

// Counts the deepest nesting while the library checks the text, without
// building a value (so a text nested a million deep costs no stack).
class NestingDepthCounter : public nlohmann::json_sax<json> {
public:
    size_t deepest = 0;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool enter() {
        deepest = std::max(deepest, ++_depth);
        return true;
    }
    bool leave() {
        --_depth;
        return true;
    }
    size_t _depth = 0;
};

}  // namespace

TESSAL_FUZZ_TARGET(ConfigJson) {
    const std::string text = FuzzSupport::inputText(data, size);
    json parsed;
    const bool accepted = ConfigurationObjects::parseJsonText(text.c_str(), parsed);

    NestingDepthCounter counter;
    const char* begin = text.c_str();
    const bool valid = json::sax_parse(begin, begin + std::strlen(begin), &counter, nlohmann::detail::input_format_t::json,
                                       true, false);
    FUZZ_CHECK(accepted == (valid && counter.deepest <= ConfigurationObjects::kMaxJsonNestingDepth && *begin != '\0'));

    // The form that says why: the same verdict, and a reason exactly when it
    // refuses.
    json withReason;
    std::string reason;
    FUZZ_CHECK(ConfigurationObjects::parseJsonText(begin, std::strlen(begin), withReason, reason) == accepted);
    FUZZ_CHECK(reason.empty() == accepted);
    if (accepted) {
        json again;
        FUZZ_CHECK(ConfigurationObjects::parseJsonText(parsed.dump().c_str(), again));
        FUZZ_CHECK(again == parsed);
    }
    return 0;
}
