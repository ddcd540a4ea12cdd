#pragma once

#include <string>

// Argument logging: engine and group operations that take a JSON document
// show it on a debug line under the tag "LogArg" when its class is switched
// on. The class filter is a text such as "[ENGINEPOLICY][GROUP]" (upper case,
// each class in square brackets), or "[*]" for every class; the flat API sets
// it once at start-up. Secrets never reach the line: the members "key",
// "certificateKey", "cryptoPassword" and "password" are written as "********"
// at any depth, and a text that is not JSON is shown by its length only.
//
// Any thread may call these; the filter is guarded by its own lock.
namespace Logging {

// Stores the filter converted to upper case; null or empty switches argument
// logging off.
void setLogArgClasses(const char* classes);
std::string getLogArgClasses();

// True when the filter is "[*]" or contains "[" + upper-case name + "]".
bool isLogArgClassEnabled(const char* className);

// "func[%s], cls[%s], cfg[%s]" at debug level when the class is enabled and a
// process-wide logger exists; a null text prints as "null".
void logArg(const char* function, const char* className, const char* argument);

// The argument as logArg shows it: compact JSON with the secret members masked
// and every character outside ASCII written as a \u escape, or "(unreadable
// text of N bytes)".
std::string maskArgumentForLog(const char* argument);

}  // namespace Logging
