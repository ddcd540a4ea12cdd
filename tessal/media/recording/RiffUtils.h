#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class ISigner;
class IVerifier;

// Writer and reader of the RIFF/WAVE files of recorded audio: 16-bit PCM in
// a "fmt " and one or more "data" chunks, optionally a "json" chunk of
// metadata before them. A chunk's size includes its pad byte, so every chunk
// has an even size and a reader moves from chunk to chunk by size alone.
//
// A signed file ends with a "cert" chunk (the signer's certificate PEM) and a
// "sig " chunk (the signature, upper-case hex): the signature covers "WAVE"
// and every chunk before "sig ", headers and pad bytes included, that is the
// file's bytes from offset 8 up to the "sig " chunk.
//
// Stateless; every path closes its file. Errors are logged under "RiffUtils".
namespace RiffUtils {

// Writes count samples (16-bit values, interleaved when stereo) with the
// metadata text (null: no "json" chunk), signed when a signer (already
// initialised) is given. The file is written under a temporary name beginning
// with "." in the same directory and renamed into place: a failed write, or a
// process killed during it, leaves the previous file (or none).
bool writeRiff(const char* path, int32_t channels, int32_t samplingRate, const int16_t* samples, size_t count,
               const char* metadata, ISigner* signer);

// Reads a file. Every out argument may be null. samples receives a new
// int16_t[] that the caller deletes (delete[]); sampleCount counts the 16-bit
// values of all "data" chunks, joined in file order. With synthesize set and
// no "json" chunk, metadata receives an event description made from the
// file's name, directory, time and length. With a verifier, the file must
// carry a certificate and a signature that holds for its bytes (the verifier
// is initialised here with the file's certificate).
bool readRiff(const char* path, int32_t* channels, int32_t* samplingRate, int16_t** samples, size_t* sampleCount,
              std::string* metadata, IVerifier* verifier, bool synthesize, std::string* certificate,
              std::string* signature);

// Writes one chunk: header, data (none for null or length 0) and a pad byte
// when length is odd (counted in the size). Adds the bytes written to
// runningCount and feeds header, data and pad to the signer. False on a short
// write.
bool writeChunk(FILE* file, const char* fourcc, const void* data, size_t length, size_t* runningCount, ISigner* signer);

}  // namespace RiffUtils
