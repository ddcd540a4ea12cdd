#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Assembles one HTTP/1.1 response from the bytes read for it, without doing
// any I/O itself: the head is parsed again as it grows (HttpParser), the body
// length comes from the first Content-Length field, and exactly that many
// body bytes are collected into one allocation of that size. A response
// without a usable length has an empty body: reading ends with the head
// (chunked or connection-delimited bodies are not read).
//
// Caps: a head still incomplete after kMaxHeadBytes, or a body length above
// the limit given at construction, ends the response before anything of the
// body is allocated.
//
// One per response, used by one thread (the HTTP client's fetch).
class HttpResponseReader {
public:
    enum Result_t {
        NeedMore = 0,      // read up to wanted() bytes and add them
        Complete = 1,      // the head, and the body of its length, are in
        Malformed = 2,     // the head is not HTTP/1.x
        HeadTooLong = 3,   // no head end within kMaxHeadBytes
        BodyTooLarge = 4,  // the body length is above the limit
    };

    static constexpr size_t kMaxHeadBytes = 64 * 1024;
    static constexpr size_t kMaxHeaderFields = 64;
    static constexpr size_t kReadBytes = 8192;

    explicit HttpResponseReader(uint32_t maxBodyBytes) : _maxBodyBytes(maxBodyBytes) {}

    // How many bytes the next read may take: kReadBytes while the head is
    // incomplete, then what the body still lacks (at most kReadBytes); 0 once
    // the response has ended.
    size_t wanted() const;

    // Adds the bytes of the next read. Once the result is not NeedMore it
    // stays so and nothing more is taken.
    Result_t add(const char* bytes, size_t count);

    Result_t result() const { return _result; }
    // The status code of the head; 0 until the status line was read.
    uint32_t status() const { return _status; }
    // The head's length, with its empty line; 0 until it is complete.
    size_t headLength() const { return _headLength; }
    // From the Content-Length field; 0 without a usable one.
    uint32_t bodyLength() const { return _bodyLength; }
    // The body bytes received so far (all of them once Complete).
    const std::vector<uint8_t>& body() const { return _body; }
    std::vector<uint8_t> takeBody() { return std::move(_body); }

private:
    Result_t headArrived(size_t previousLength);

    const uint32_t _maxBodyBytes;
    Result_t _result = NeedMore;
    std::string _head;  // every byte received until the head is complete
    size_t _headLength = 0;
    uint32_t _status = 0;
    uint32_t _bodyLength = 0;
    std::vector<uint8_t> _body;
};
