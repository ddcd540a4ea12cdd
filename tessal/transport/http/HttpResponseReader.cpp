/*
 * Builds one response from successive reads. add() appends to the head text and has headArrived()
 * parse it whole again until HttpParser finds its end. It then moves the body bytes already read
 * into a vector reserved to the Content-Length value and takes the rest straight into it. wanted()
 * bounds each read by what the body still lacks, so bytes after the body are never asked for. Once
 * the result leaves NeedMore, add() and wanted() take nothing more.
 */
#include "tessal/transport/http/HttpResponseReader.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "common/base/UtilsText.h"
#include "tessal/transport/http/HttpParser.h"

namespace {

// The body length named by the first field whose name begins with
// "Content-Length" (without case); 0 without one or when its value is no
// whole unsigned 32-bit decimal.
uint32_t contentLengthOf(const HttpParser::HeaderField* fields, size_t count) {
    static constexpr char kName[] = "Content-Length";
    static constexpr size_t kNameLength = sizeof(kName) - 1;
    for (size_t i = 0; i < count; ++i) {
        const HttpParser::HeaderField& field = fields[i];
        // Continuation lines have no name; a shorter name cannot hold it.
        if (field.name == nullptr || field.nameLength < kNameLength ||
            strncasecmp(field.name, kName, kNameLength) != 0) {
            continue;
        }
        char value[32];
        uint32_t length = 0;
        // The copy needs room for its terminator, so a value of 32 or more characters gives 0.
        if (field.valueLength >= sizeof(value)) {
            return 0;
        }
        std::memcpy(value, field.value, field.valueLength);
        value[field.valueLength] = '\0';
        // A value the parse refuses, such as "5x", gives 0, so the response ends with its head.
        return Utils::parseUint32(value, &length) ? length : 0;
    }
    return 0;
}

}  // namespace

size_t HttpResponseReader::wanted() const {
    if (_result != NeedMore) {
        return 0;
    }
    if (_headLength == 0) {
        return kReadBytes;
    }
    // This is never below zero, because add() takes at most this much; with 20000 to come and
    // 19900 held it is 100.
    return std::min<size_t>(kReadBytes, _bodyLength - _body.size());
}

HttpResponseReader::Result_t HttpResponseReader::add(const char* bytes, size_t count) {
    if (_result != NeedMore || count == 0) {
        return _result;
    }
    if (_headLength != 0) {
        // Any bytes of this read past the body are dropped.
        const size_t take = std::min<size_t>(count, _bodyLength - _body.size());
        _body.insert(_body.end(), bytes, bytes + take);
        _result = _body.size() == _bodyLength ? Complete : NeedMore;
        return _result;
    }
    const size_t previousLength = _head.size();
    _head.append(bytes, count);
    _result = headArrived(previousLength);
    return _result;
}

HttpResponseReader::Result_t HttpResponseReader::headArrived(size_t previousLength) {
    HttpParser::HeaderField fields[kMaxHeaderFields];
    // It goes in as the array's capacity; contentLengthOf then takes it as the number of fields
    // filled.
    size_t fieldCount = kMaxHeaderFields;
    int minorVersion = 0;
    int status = 0;
    const char* reason = nullptr;
    size_t reasonLength = 0;
    const int32_t headLength = HttpParser::parseResponse(_head.data(), _head.size(), &minorVersion, &status, &reason,
                                                         &reasonLength, fields, &fieldCount, previousLength);
    // A repeated call that finds no head end yet gives no status.
    if (status != 0) {
        _status = static_cast<uint32_t>(status);
    }
    if (headLength == HttpParser::kIncomplete) {
        // The cap is checked after the append, so a head of 65535 bytes still gets one more read
        // of up to kReadBytes before HeadTooLong.
        return _head.size() < kMaxHeadBytes ? NeedMore : HeadTooLong;
    }
    if (headLength < 0) {
        return Malformed;
    }
    _headLength = static_cast<size_t>(headLength);
    _bodyLength = contentLengthOf(fields, fieldCount);
    // This is checked before reserve(), so a length over the limit allocates nothing.
    if (_bodyLength > _maxBodyBytes) {
        return BodyTooLarge;
    }
    if (_bodyLength == 0) {
        return Complete;
    }
    _body.reserve(_bodyLength);
    // Only bytes of the same read past the head end are kept, and at most the body's length:
    // "helloEXTRA" with length 5 keeps "hello".
    const size_t bodyBytes = std::min<size_t>(_head.size() - _headLength, _bodyLength);
    _body.assign(_head.data() + _headLength, _head.data() + _headLength + bodyBytes);
    // Swapping with an empty string frees the head's storage, which clear() would keep.
    std::string().swap(_head);  // no longer needed
    return _body.size() == _bodyLength ? Complete : NeedMore;
}
