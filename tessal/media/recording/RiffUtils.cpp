/*
 * Writes and reads RIFF/WAVE files of 16-bit PCM that may carry a "json" metadata chunk and, when
 * signed, a "cert" chunk and a "sig " chunk. writeRiff builds the file under a temporary name,
 * with a RIFF header whose size is patched once every chunk is out, then renames it over the
 * target. Each chunk goes through writeChunk, which also feeds a signer the exact bytes it writes.
 * readRiff first finds the certificate so that a verifier can be initialised, then walks the
 * chunks, feeding the verifier the same bytes the signer saw: the "WAVE" form and every chunk
 * except "sig ", never the RIFF header.
 */
#include "tessal/media/recording/RiffUtils.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsFiles.h"
#include "common/base/UtilsText.h"
#include "tessal/media/recording/ISigner.h"
#include "tessal/media/recording/IVerifier.h"

namespace {

const char* const kRiffUtilsTag = "RiffUtils";

// A chunk header as decoded: the four-character code, which is not zero-terminated, and the
// little-endian size that follows it.
struct ChunkHeader {
    char code[4];
    uint32_t size;
};

// The byte order is fixed little-endian, as RIFF requires, whatever the host's byte order.
void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint32_t getLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The bytes are promoted to int before shifting, so 0xFF, 0xFF gives 65535.
uint16_t getLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Keeps the raw eight bytes as well as the decoded fields, so a reader can feed a verifier exactly
// what was on disk.
bool readHeader(FILE* file, ChunkHeader& header, uint8_t raw[8]) {
    if (std::fread(raw, 1, 8, file) != 8) {
        return false;
    }
    std::memcpy(header.code, raw, 4);
    header.size = getLe32(raw + 4);
    return true;
}

// Compares exactly four bytes, because chunk codes carry no terminator.
bool isCode(const ChunkHeader& header, const char* code) {
    return std::memcmp(header.code, code, 4) == 0;
}

// The RIFF header is never fed to a signer, because its size is known, and rewritten, only after
// the signature has been made.
bool writeRiffHeader(FILE* file, uint32_t size) {
    uint8_t raw[8];
    std::memcpy(raw, "RIFF", 4);
    putLe32(raw + 4, size);
    return std::fwrite(raw, 1, 8, file) == 8;
}

// Text of a chunk: its bytes up to the first zero byte; an empty chunk's text
// is empty (an empty vector's data() may be null, never handed to memchr).
std::string chunkText(const std::vector<uint8_t>& content) {
    if (content.empty()) {
        return {};
    }
    const auto* begin = reinterpret_cast<const char*>(content.data());
    const void* zero = std::memchr(begin, 0, content.size());
    return std::string(begin, (zero != nullptr) ? static_cast<const char*>(zero) - begin : content.size());
}

// The event description of a file without metadata: named after the file,
// filed under its directory (a timeline keeps one directory per group), ended
// when the file was last written and started its duration earlier. Written by
// the JSON writer, so a long or odd path still gives whole, valid JSON.
bool synthesizeEvent(const char* path, int32_t samplingRate, size_t sampleCount, std::string& out) {
    // Only an existing regular file gets an event, and its modification time gives the end.
    struct stat info {};
    if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    const std::filesystem::path p(path);
    // 40000 samples at 8000 Hz give 8 kHz and 5000 ms; a rate of zero or less gives 0 ms instead
    // of dividing by zero.
    const double khz = samplingRate / 1000.0;
    const double ms = (khz > 0.0) ? static_cast<double>(sampleCount) / khz : 0.0;
    // st_mtime is in whole seconds, so ended falls on a whole second in milliseconds; started is
    // rounded to the nearest millisecond and clamped at 0.
    const int64_t ended = static_cast<int64_t>(info.st_mtime) * 1000;
    int64_t started = ended - static_cast<int64_t>(ms + 0.5);
    if (started < 0) {
        started = 0;
    }
    // ordered_json keeps the keys in the order they are set; any exception from the JSON library
    // gives false and leaves out untouched.
    try {
        nlohmann::ordered_json audio;
        // ms is rounded to one decimal place: 1234.56 becomes 1234.6.
        audio["ms"] = std::round(ms * 10.0) / 10.0;
        audio["samples"] = sampleCount;
        nlohmann::ordered_json event;
        // For "/r/g7/abc.wav", id is "abc" and groupId is "g7".
        event["id"] = p.stem().string();
        event["groupId"] = p.parent_path().filename().string();
        event["type"] = 1;
        event["direction"] = 4;
        event["started"] = started;
        event["ended"] = ended;
        event["inProgress"] = false;
        event["audio"] = std::move(audio);
        // The path is used as given, so a relative path gives a relative URI.
        event["uri"] = std::string("file://") + path;
        nlohmann::ordered_json wrapped;
        wrapped["tessalEvent"] = std::move(event);
        // Bytes that are not UTF-8 (a file name is only bytes) are replaced.
        out = wrapped.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (...) {
        return false;
    }
    return true;
}

// Looks for a "cert" chunk in a well-formed file and leaves the file at its
// start. found: a "cert" chunk exists; readable: its content was read whole.
void findCertificate(FILE* file, size_t fileSize, bool& found, bool& readable, std::string& certificate) {
    // Both flags start false, so a malformed file reports no certificate rather than stale values.
    found = false;
    readable = false;
    uint8_t raw[8];
    ChunkHeader header{};
    // These are the same outer checks as readRiff's structure pass; a file failing them has no
    // certificate here, and the structure pass logs the reason.
    if (fileSize >= 12 && readHeader(file, header, raw) && isCode(header, "RIFF") && header.size == fileSize - 8) {
        const uint64_t riffSize = header.size;
        char form[4];
        if (std::fread(form, 1, 4, file) == 4 && std::memcmp(form, "WAVE", 4) == 0) {
            // Walks the headers only, seeking over their content; a size larger than the whole
            // RIFF body stops the walk.
            while (readHeader(file, header, raw) && header.size <= riffSize) {
                if (isCode(header, "cert")) {
                    found = true;
                    std::vector<uint8_t> content(header.size);
                    // A zero-size chunk counts as read; a short read leaves readable false, so
                    // readRiff can tell a missing certificate from a broken one.
                    readable = content.empty() || std::fread(content.data(), 1, content.size(), file) == content.size();
                    if (readable) {
                        certificate = chunkText(content);
                    }
                    break;
                }
                if (std::fseek(file, static_cast<long>(header.size), SEEK_CUR) != 0) {
                    break;
                }
            }
        }
    }
    // The file is rewound on every path, so the structure pass starts at byte 0.
    std::rewind(file);
}

// Writes one text chunk of a signed file with its zero byte: a null text,
// an empty one and a short write each fail with their own message.
bool writeTextChunk(FILE* file, const char* path, const char* code, const char* text, size_t& running,
                    ISigner* signer, const char* nullMessage, const char* emptyMessage, const char* writeMessage) {
    // A null text picks nullMessage and an empty one picks emptyMessage, and neither writes
    // anything; each message is a format string with one %s for the path.
    const char* message = (text == nullptr) ? nullMessage : (*text == '\0') ? emptyMessage : nullptr;
    // The length counts the terminating zero, so the chunk ends in one and chunkText stops there;
    // a 1000-character PEM gives 1001 bytes plus a pad byte, with a size field of 1002.
    if (message == nullptr && !RiffUtils::writeChunk(file, code, text, std::strlen(text) + 1, &running, signer)) {
        message = writeMessage;
    }
    if (message != nullptr) {
        TESSAL_LOGE(kRiffUtilsTag, message, LimitedLog::Quoted(path).c_str());
        return false;
    }
    return true;
}

// The "cert" chunk (fed to the signer) and the "sig " chunk (not fed) of a
// signed file.
bool writeSignature(FILE* file, const char* path, size_t& running, ISigner& signer) {
    // The certificate is written with the signer, so its chunk is covered; readRiff's verifier
    // likewise feeds it as one of the other chunks.
    if (!writeTextChunk(file, path, "cert", signer.getCertificatePem(), running, &signer,
                        "no certificate available for '%s'", "no certificate data for '%s'",
                        "failed to write riff certificate chunk for '%s'")) {
        return false;
    }
    // finalize follows the last covered byte, so the signature chunk written after it cannot be
    // part of what is signed.
    signer.finalize();
    // The signer keeps its first failure, including one during the data updates, so this one check
    // covers the whole file.
    if (signer.hasFailed()) {
        TESSAL_LOGE(kRiffUtilsTag, "no signature available for '%s'", LimitedLog::Quoted(path).c_str());
        return false;
    }
    // With a null signer the "sig " chunk is not fed, matching readRiff, which feeds neither its
    // header nor its content.
    return writeTextChunk(file, path, "sig ", signer.getSignatureHex(), running, nullptr,
                          "no signature generated for '%s'", "no signature data generated for '%s'",
                          "failed to write riff signature chunk for '%s'");
}

}  // namespace

namespace RiffUtils {

// Writes the eight-byte header, then the content, then a zero pad byte when the length is odd,
// feeding the signer each piece. The size field counts the pad byte, so a reader advancing by the
// size alone lands on the next header: a 5-byte chunk has size 6 and takes 14 bytes. With null
// data or a zero length, only the header is written.
bool writeChunk(FILE* file, const char* fourcc, const void* data, size_t length, size_t* runningCount,
                ISigner* signer) {
    const bool pad = (length % 2) != 0;
    uint8_t header[8];
    std::memcpy(header, fourcc, 4);
    putLe32(header + 4, static_cast<uint32_t>(length + (pad ? 1 : 0)));
    // The signer sees the header before the write is checked; a false return makes writeRiff
    // abandon the file anyway.
    size_t written = std::fwrite(header, 1, 8, file);
    if (signer != nullptr) {
        signer->update(header, 8);
    }
    if (written != 8) {
        return false;
    }
    if (data != nullptr && length != 0) {
        const size_t n = std::fwrite(data, 1, length, file);
        written += n;
        if (signer != nullptr) {
            signer->update(static_cast<const uint8_t*>(data), length);
        }
        if (n != length) {
            return false;
        }
        if (pad) {
            const uint8_t zero = 0;
            if (std::fwrite(&zero, 1, 1, file) != 1) {
                return false;
            }
            written++;
            if (signer != nullptr) {
                signer->update(&zero, 1);
            }
        }
    }
    // runningCount grows by the bytes written, 8 + length + pad, and only on success; writeRiff
    // sums these into the RIFF size.
    if (runningCount != nullptr) {
        *runningCount += written;
    }
    return true;
}

bool writeRiff(const char* path, int32_t channels, int32_t samplingRate, const int16_t* samples, size_t count,
               const char* metadata, ISigner* signer) {
    TESSAL_LOGD(kRiffUtilsTag, "writing riff of %zu samples", count);
    if (path == nullptr) {
        return false;
    }
    // Written beside the target under a name the listings skip, then renamed
    // over it: a process killed mid-write leaves the old file or none.
    const std::string temporary = Utils::partialPathFor(path);
    // O_EXCL makes the open fail when the temporary name already exists, so an existing partial
    // file is never written into; the umask narrows 0666.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    FILE* file = (fd >= 0) ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        TESSAL_LOGE(kRiffUtilsTag, "cannot open '%s' for writing, errno=%d", LimitedLog::Quoted(path).c_str(), errno);
        // When fdopen fails, the descriptor is still open and the temporary file exists, so both
        // are undone here.
        if (fd >= 0) {
            ::close(fd);
            std::remove(temporary.c_str());
        }
        return false;
    }
    // running starts at 4 for the "WAVE" form and ends as the RIFF size: for 40000 mono samples
    // with no metadata or signer, 4 + 24 (fmt) + 80008 (data) = 80036, in a file of 80044 bytes.
    size_t running = 4;
    bool ok = false;
    // The do/while(false) lets each failure break to the single fclose, rename and cleanup below.
    do {
        if (!writeRiffHeader(file, 0)) {
            TESSAL_LOGE(kRiffUtilsTag, "failed to write riff header for '%s'", LimitedLog::Quoted(path).c_str());
            break;
        }
        if (signer != nullptr) {
            signer->update(reinterpret_cast<const uint8_t*>("WAVE"), 4);
        }
        if (std::fwrite("WAVE", 1, 4, file) != 4) {
            TESSAL_LOGE(kRiffUtilsTag, "failed to write riff wave format for '%s'", LimitedLog::Quoted(path).c_str());
            break;
        }
        // The optional metadata goes before fmt, with its terminating zero.
        if (metadata != nullptr && !writeChunk(file, "json", metadata, std::strlen(metadata) + 1, &running, signer)) {
            TESSAL_LOGE(kRiffUtilsTag, "failed to write riff json chunk for '%s'", LimitedLog::Quoted(path).c_str());
            break;
        }
        uint8_t fmt[16];
        // PCM format 1; the byte rate is rate × channels × 2 and the block align is channels × 2
        // for 16-bit samples, so 8000 Hz mono gives 16000 and 2.
        putLe16(fmt, 1);
        putLe16(fmt + 2, static_cast<uint16_t>(channels));
        putLe32(fmt + 4, static_cast<uint32_t>(samplingRate));
        putLe32(fmt + 8, static_cast<uint32_t>(samplingRate) * static_cast<uint32_t>(channels) * 2);
        putLe16(fmt + 12, static_cast<uint16_t>(channels * 2));
        putLe16(fmt + 14, 16);
        if (!writeChunk(file, "fmt ", fmt, sizeof(fmt), &running, signer)) {
            TESSAL_LOGE(kRiffUtilsTag, "failed to write riff fmt chunk for '%s'", LimitedLog::Quoted(path).c_str());
            break;
        }
        // Null samples give an empty data chunk whatever count says.
        if (!writeChunk(file, "data", samples, (samples != nullptr) ? count * sizeof(int16_t) : 0, &running, signer)) {
            TESSAL_LOGE(kRiffUtilsTag, "failed to write riff data chunk for '%s'", LimitedLog::Quoted(path).c_str());
            break;
        }
        if (signer != nullptr && !writeSignature(file, path, running, *signer)) {
            break;
        }
        // The header is rewritten in place once running is known, which is why it was kept out of
        // the signature.
        if (std::fseek(file, 0, SEEK_SET) != 0 || !writeRiffHeader(file, static_cast<uint32_t>(running))) {
            TESSAL_LOGE(kRiffUtilsTag, "failed to update riff header for '%s'", LimitedLog::Quoted(path).c_str());
            break;
        }
        ok = true;
    } while (false);
    // A buffered short write shows only at the close.
    if (std::fclose(file) != 0 && ok) {
        TESSAL_LOGE(kRiffUtilsTag, "failed to write riff data chunk for '%s'", LimitedLog::Quoted(path).c_str());
        ok = false;
    }
    // rename replaces the target in one step; on any failure the temporary file is removed and an
    // existing target is left as it was.
    if (ok && std::rename(temporary.c_str(), path) != 0) {
        TESSAL_LOGE(kRiffUtilsTag, "cannot move '%s' into place, errno=%d", LimitedLog::Quoted(path).c_str(), errno);
        ok = false;
    }
    if (!ok) {
        std::remove(temporary.c_str());
    }
    return ok;
}

// Returns true only when the chunks exactly fill the size the RIFF header states and there is
// exactly one 16-byte fmt chunk. When a verifier is given, a valid certificate and signature are
// needed as well. channels, samplingRate, sampleCount and signature are filled before the
// signature check, so they may be set on a false return, while samples and metadata are set only
// on true.
bool readRiff(const char* path, int32_t* channels, int32_t* samplingRate, int16_t** samples, size_t* sampleCount,
              std::string* metadata, IVerifier* verifier, bool synthesize, std::string* certificate,
              std::string* signature) {
    if (path == nullptr) {
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file) {
        TESSAL_LOGE(kRiffUtilsTag, "cannot open '%s' for read", LimitedLog::Quoted(path).c_str());
        return false;
    }
    FILE* f = file.get();
    size_t fileSize = 0;
    // A failed seek or tell leaves fileSize at 0, which the size checks below reject.
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long end = std::ftell(f);
        fileSize = (end > 0) ? static_cast<size_t>(end) : 0;
    }
    std::rewind(f);

    // Certificate pass: the verifier must know the key before the bytes it
    // covers are fed to it, and the "cert" chunk comes after them.
    bool certFound = false;
    bool certReadable = false;
    std::string certText;
    findCertificate(f, fileSize, certFound, certReadable, certText);
    // The certificate is handed out even without a verifier, whenever it was found and read whole.
    if (certificate != nullptr && certFound && certReadable) {
        *certificate = certText;
    }
    if (verifier != nullptr) {
        if (!certFound) {
            TESSAL_LOGE(kRiffUtilsTag, "'%s' has no certificate", LimitedLog::Quoted(path).c_str());
            return false;
        }
        if (!certReadable || !verifier->initialize(certText.c_str())) {
            TESSAL_LOGE(kRiffUtilsTag, "'%s' has an invalid certificate", LimitedLog::Quoted(path).c_str());
            return false;
        }
    }
    // Without a verifier, feed does nothing, so the same walk serves plain reads.
    auto feed = [verifier](const void* bytes, size_t count) {
        if (verifier != nullptr) {
            verifier->update(static_cast<const uint8_t*>(bytes), count);
        }
    };

    // Structure pass.
    if (fileSize <= 7) {
        TESSAL_LOGE(kRiffUtilsTag, "'%s' has an invalid file size(1)", LimitedLog::Quoted(path).c_str());
        return false;
    }
    uint8_t raw[8];
    ChunkHeader header{};
    if (!readHeader(f, header, raw)) {
        TESSAL_LOGE(kRiffUtilsTag, "cannot read chunk header (RIFF) from '%s'", LimitedLog::Quoted(path).c_str());
        return false;
    }
    // A file that is not RIFF at all fails without a log line.
    if (!isCode(header, "RIFF")) {
        return false;
    }
    // The RIFF size must cover exactly the rest of the file, so trailing bytes and truncation are
    // both rejected.
    if (header.size != fileSize - 8) {
        TESSAL_LOGE(kRiffUtilsTag, "'%s' has mismatched sizing remainingBytes=%zu, chunk.size=%u",
                    LimitedLog::Quoted(path).c_str(), fileSize - 8, header.size);
        return false;
    }
    char form[4];
    if (std::fread(form, 1, 4, f) != 4) {
        TESSAL_LOGE(kRiffUtilsTag, "failed to read format FOURCC from '%s'", LimitedLog::Quoted(path).c_str());
        return false;
    }
    if (std::memcmp(form, "WAVE", 4) != 0) {
        TESSAL_LOGE(kRiffUtilsTag, "format of '%s' is not WAVE", LimitedLog::Quoted(path).c_str());
        return false;
    }
    // The form is the first thing the signer was fed, so it is the verifier's first input too.
    feed(form, 4);
    // Twelve bytes hold only the RIFF header and the form, with no chunk at all.
    if (fileSize == 12) {
        TESSAL_LOGE(kRiffUtilsTag, "'%s' has no fmt chunk", LimitedLog::Quoted(path).c_str());
        return false;
    }

    bool haveFmt = false;
    bool haveJson = false;
    bool haveSig = false;
    int32_t fmtChannels = 0;
    int32_t fmtRate = 0;
    std::string jsonText;
    std::string sigText;
    std::vector<uint8_t> data;
    // Each chunk's header and size are taken out of remaining, so the loop ends only when the
    // chunks tile the file: for the 80044-byte file above, 80032 less 24 for fmt less 80008 for
    // data leaves 0.
    size_t remaining = fileSize - 12;
    while (remaining > 0) {
        if (remaining < 8 || !readHeader(f, header, raw)) {
            TESSAL_LOGE(kRiffUtilsTag, "cannot read chunk header from '%s'", LimitedLog::Quoted(path).c_str());
            return false;
        }
        remaining -= 8;
        // A size beyond what is left counts as corruption, and this check also bounds each
        // allocation below by the file size.
        if (header.size > remaining) {
            TESSAL_LOGE(kRiffUtilsTag, "corruption detected in '%s'", LimitedLog::Quoted(path).c_str());
            return false;
        }
        remaining -= header.size;
        std::vector<uint8_t> content;
        // Reads a whole chunk into content; a zero-size chunk counts as read.
        auto readContent = [&]() {
            content.resize(header.size);
            return content.empty() || std::fread(content.data(), 1, content.size(), f) == content.size();
        };
        if (isCode(header, "sig ")) {
            // Neither header nor content is covered by the signature.
            if (haveSig) {
                TESSAL_LOGE(kRiffUtilsTag, "duplicate 'esig' chunk from %s", LimitedLog::Quoted(path).c_str());
                return false;
            }
            haveSig = true;
            // An empty signature chunk is rejected here; an empty text after chunkText is rejected
            // later, and only when verifying.
            if (header.size == 0) {
                TESSAL_LOGE(kRiffUtilsTag, "corrupted sig element '%s'", LimitedLog::Quoted(path).c_str());
                return false;
            }
            if (!readContent()) {
                TESSAL_LOGE(kRiffUtilsTag, "failed to read 'sig' chunk from %s", LimitedLog::Quoted(path).c_str());
                return false;
            }
            sigText = chunkText(content);
        } else if (isCode(header, "json")) {
            feed(raw, 8);
            if (haveJson) {
                TESSAL_LOGE(kRiffUtilsTag, "duplicate 'json' chunk from %s", LimitedLog::Quoted(path).c_str());
                return false;
            }
            haveJson = true;
            if (header.size == 0) {
                TESSAL_LOGE(kRiffUtilsTag, "corrupted json element '%s'", LimitedLog::Quoted(path).c_str());
                return false;
            }
            if (!readContent()) {
                TESSAL_LOGE(kRiffUtilsTag, "failed to read 'json' chunk from %s", LimitedLog::Quoted(path).c_str());
                return false;
            }
            feed(content.data(), content.size());
            jsonText = chunkText(content);
        } else if (isCode(header, "fmt ")) {
            feed(raw, 8);
            if (haveFmt) {
                TESSAL_LOGE(kRiffUtilsTag, "duplicate 'fmt' chunk from %s", LimitedLog::Quoted(path).c_str());
                return false;
            }
            haveFmt = true;
            // Only a 16-byte fmt chunk is accepted; its format tag and bit depth are not checked,
            // and only the channels at offset 2 and the rate at offset 4 are taken.
            if (header.size != 16) {
                TESSAL_LOGE(kRiffUtilsTag, "invalid 'fmt' chunk size from %s", LimitedLog::Quoted(path).c_str());
                return false;
            }
            if (!readContent()) {
                TESSAL_LOGE(kRiffUtilsTag, "failed to read 'fmt' chunk from %s", LimitedLog::Quoted(path).c_str());
                return false;
            }
            feed(content.data(), content.size());
            fmtChannels = getLe16(content.data() + 2);
            fmtRate = static_cast<int32_t>(getLe32(content.data() + 4));
        } else if (isCode(header, "data")) {
            feed(raw, 8);
            // Several data chunks are joined in file order into one sample stream.
            const size_t before = data.size();
            data.resize(before + header.size);
            if (header.size != 0 && std::fread(data.data() + before, 1, header.size, f) != header.size) {
                TESSAL_LOGE(kRiffUtilsTag, "failed to read 'data' chunk from %s", LimitedLog::Quoted(path).c_str());
                return false;
            }
            feed(data.data() + before, header.size);
        } else if (verifier != nullptr) {
            // Other chunks ("cert" among them) are covered too.
            feed(raw, 8);
            if (!readContent()) {
                TESSAL_LOGE(kRiffUtilsTag, "failed to read chunk %s from '%s'",
                            LimitedLog::Quoted(header.code, 4).c_str(), LimitedLog::Quoted(path).c_str());
                return false;
            }
            feed(content.data(), content.size());
        } else if (std::fseek(f, static_cast<long>(header.size), SEEK_CUR) != 0) {
            TESSAL_LOGE(kRiffUtilsTag, "failed to read chunk %s from '%s'", LimitedLog::Quoted(header.code, 4).c_str(),
                        LimitedLog::Quoted(path).c_str());
            return false;
        }
    }
    // A missing data chunk is allowed and gives zero samples, but a fmt chunk must have been seen.
    if (!haveFmt) {
        TESSAL_LOGE(kRiffUtilsTag, "'%s' has no fmt chunk", LimitedLog::Quoted(path).c_str());
        return false;
    }

    // Two bytes make one sample and an odd trailing byte is dropped; count covers all channels, so
    // 1 s of 8000 Hz stereo gives 16000.
    const size_t count = data.size() / 2;
    if (channels != nullptr) {
        *channels = fmtChannels;
    }
    if (samplingRate != nullptr) {
        *samplingRate = fmtRate;
    }
    if (sampleCount != nullptr) {
        *sampleCount = count;
    }
    if (signature != nullptr && haveSig) {
        *signature = sigText;
    }

    if (verifier != nullptr) {
        if (!haveSig) {
            TESSAL_LOGE(kRiffUtilsTag, "cannot verify '%s' as it has no signature", LimitedLog::Quoted(path).c_str());
            return false;
        }
        // Hex needs two digits per byte, so an empty or odd-length text cannot decode.
        if (sigText.empty() || (sigText.size() % 2) != 0) {
            TESSAL_LOGE(kRiffUtilsTag, "'%s' has an invalid signature data length", LimitedLog::Quoted(path).c_str());
            return false;
        }
        // "0A1B" decodes into 2 bytes; a decode that yields nothing fails verification.
        std::vector<uint8_t> signatureBytes(sigText.size() / 2);
        const size_t decoded = Utils::hexToBytes(sigText.c_str(), signatureBytes.data());
        if (decoded == 0 || !verifier->verify(signatureBytes.data(), decoded)) {
            TESSAL_LOGE(kRiffUtilsTag, "'%s' failed signature verification!", LimitedLog::Quoted(path).c_str());
            return false;
        }
    }

    if (samples != nullptr) {
        // One spare element keeps the array non-null for zero samples; the caller owns it and
        // frees it with delete[], and samples are decoded little-endian whatever the host.
        auto* out = new int16_t[count + 1];
        for (size_t i = 0; i < count; i++) {
            out[i] = static_cast<int16_t>(getLe16(data.data() + 2 * i));
        }
        *samples = out;
    }
    if (metadata != nullptr) {
        // A json chunk takes precedence over synthesis; a failed synthesis leaves metadata as it
        // was.
        if (haveJson) {
            *metadata = jsonText;
        } else if (synthesize) {
            (void)synthesizeEvent(path, fmtRate, count, *metadata);
        }
    }
    return true;
}

}  // namespace RiffUtils
