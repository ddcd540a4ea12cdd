#pragma once

// Where and how status reports are uploaded by HTTP POST: the daemon's own
// report uses the copy under the daemon configuration's "statusUpload", and
// every election node carries one under its own "statusUpload".
//
// Read keyed, from the containing object: readSection(container,
// "statusUpload", upload) leaves the settings as they are when the key is
// missing, and otherwise resets them and reads them from its value; an error
// inside ends the read silently, keeping what was read.

#include "config/ConfigurationObject.h"
#include "config/EnginePolicySecurity.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

class StatusUploadConfiguration : public ConfigurationObject<StatusUploadConfiguration> {
public:
    std::string baseUrl;      // the report kind's name is appended to it; empty: no upload
    int32_t timeoutSecs = 3;  // time limit of one upload
    std::string apiKey;       // secret, written and hashed as stored; sent with every upload when set
    Tls tls;                  // the upload connection's TLS settings

    static const FieldTable<StatusUploadConfiguration>& fields();
};

}  // namespace ConfigurationObjects
