#pragma once

// An incremental HTTP/1.x message-head parser that neither allocates nor
// copies: every name, value and text it hands out points into the caller's
// buffer, which must outlive the results. A caller that gets -2 reads more,
// appends it to the same buffer and calls again with the length it offered
// the time before as previousLength; a quick scan of the new bytes then
// decides whether the whole head is worth parsing again. Also decodes a
// chunked body in place.
//
// Used by the HTTP client (UrlRetriever) for response heads and by the SSDP
// reader for NOTIFY header blocks; stateless, so any thread may call.
//
// Result codes of the message parsers: >= 0 the length of the head, up to and
// including the line end of the empty line that ends it; -1 malformed; -2 the
// buffer ends before the head is complete. A head longer than INT32_MAX bytes
// is never complete (the parsers look at no more than that).

#include <cstddef>
#include <cstdint>

namespace HttpParser {

inline constexpr int32_t kMalformed = -1;
inline constexpr int32_t kIncomplete = -2;

// One header line. A continuation line (one that begins with SP or TAB) has a
// null name of length 0 and a value that keeps its leading white space.
struct HeaderField {
    const char* name = nullptr;
    size_t nameLength = 0;
    const char* value = nullptr;
    size_t valueLength = 0;
};

// The decoding state of one chunked body, kept by the caller between calls.
// Value-initialised (all zero) before the first call; consumeTrailer set as
// wanted.
struct ChunkedDecoder {
    uint64_t bytesLeftInChunk = 0;  // the size being read, then the data bytes still to come
    bool consumeTrailer = false;    // also consume the trailer lines after the last chunk
    uint8_t hexDigitCount = 0;      // digits of the current size read so far
    // 0 chunk size, 1 rest of the size line, 2 chunk data, 3 line end after
    // the data, 4 start of a trailer line, 5 inside a trailer line.
    uint8_t state = 0;
};

// Reads one line of [start, end). Returns the position just past its line end
// (CR LF or a lone LF) with the line (without the line end) in lineStart and
// lineLength; or null with code -1 (a control byte other than TAB, DEL, a CR
// not followed by LF) or -2 (no line end yet). Bytes 0x80 to 0xFF are allowed.
const char* readLine(const char* start, const char* end, const char** lineStart, size_t* lineLength, int32_t* code);

// Reads header lines into fields[*fieldCount ...] until the empty line, and
// returns the position just past it; or null with the code. At most capacity
// fields are stored: one more line is -1. *fieldCount always counts the
// fields stored.
const char* parseHeaderFields(const char* start, const char* end, HeaderField* fields, size_t* fieldCount,
                              size_t capacity, int32_t* code);

// A response head "HTTP/1.<minor> <3-digit status>[ <reason>]", then headers.
// *fieldCount holds the capacity of fields on entry and the number of fields
// stored on return. The status is written as soon as it is read, so a head
// that is not yet complete may already give it.
int32_t parseResponse(const char* buffer, size_t length, int* minorVersion, int* status, const char** reason,
                      size_t* reasonLength, HeaderField* fields, size_t* fieldCount, size_t previousLength);

// A request head "<method> <path> HTTP/1.<minor>", optionally preceded by one
// empty line, then headers. *fieldCount as for parseResponse.
int32_t parseRequest(const char* buffer, size_t length, const char** method, size_t* methodLength,
                     const char** path, size_t* pathLength, int* minorVersion, HeaderField* fields,
                     size_t* fieldCount, size_t previousLength);

// A bare header block ending with an empty line. *fieldCount as for
// parseResponse; on an error it tells how many fields were stored before it.
int32_t parseHeaders(const char* buffer, size_t length, HeaderField* fields, size_t* fieldCount,
                     size_t previousLength);

// Decodes chunked data in place: the chunk data of buffer[0, *length) moves to
// the start of the buffer and *length becomes its byte count. Returns -2 when
// more input is needed (all of it was consumed), -1 when it is malformed, or,
// once the last chunk (and with consumeTrailer the trailer) is through, the
// number of input bytes left over after it, which then directly follow the
// decoded bytes.
int64_t decodeChunked(ChunkedDecoder* decoder, char* buffer, size_t* length);

// True while the decoder is inside chunk data.
bool isChunkedDecodeInData(const ChunkedDecoder* decoder);

}  // namespace HttpParser
