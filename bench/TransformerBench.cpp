// Packets per second through the packet transformer: every bridged packet of
// a group with a key is decrypted once and encrypted once per target. The
// baselines: raw EVP with the same cipher and key (a fresh IV per packet from
// a counter, the context set up once, as the transformer does), and a copy of
// the same packet, the least any forwarding path does.

#include "common/crypto/CryptoInit.h"
#include "common/crypto/Transformer.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace {

// A fixed 32-byte key built from the byte index and the same on every call, so the raw EVP runs
// and the transformer runs use identical key bytes.
std::vector<uint8_t> makeKey() {
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(i * 13 + 7);
    }
    return key;
}

// Copies one packet per iteration; DoNotOptimize and ClobberMemory stop the compiler from dropping
// a memcpy whose result is never read.
void BM_CopyBaseline(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> in(size, 0x5a);
    std::vector<uint8_t> out(size + 32);
    for (auto _ : state) {
        memcpy(out.data(), in.data(), size);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Items are packets and bytes are plaintext bytes in every benchmark here, so the copy, raw
    // EVP and transformer rates compare directly.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// Any mode other than cmAes256Cbc selects ChaCha20.
const EVP_CIPHER* cipherOf(int32_t mode) {
    return mode == Crypto::Transformer::cmAes256Cbc ? EVP_aes_256_cbc() : EVP_chacha20();
}

// The IV for packet n: 16 bytes that differ from packet to packet.
void counterIv(uint64_t n, uint8_t* iv) {
    // The first 8 bytes stay zero and the counter fills the last 8 in host byte order, so
    // consecutive packets never share an IV.
    memset(iv, 0, 16);
    memcpy(iv + 8, &n, sizeof(n));
}

void BM_RawEvpEncrypt(benchmark::State& state) {
    Crypto::initialize(nullptr, nullptr);
    const int32_t mode = static_cast<int32_t>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    const auto key = makeKey();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The cipher and key are set once here with no IV; each iteration then passes only the IV,
    // which keeps the key set-up out of the timed loop.
    EVP_EncryptInit_ex(ctx, cipherOf(mode), nullptr, key.data(), nullptr);
    std::vector<uint8_t> in(size, 0x5a);
    // Room for 16 bytes of IV plus at most one block of CBC padding: a 160-byte packet becomes 16
    // + 176 = 192 bytes, exactly size + 32, and ChaCha20 adds no padding.
    std::vector<uint8_t> out(size + 32);
    uint64_t n = 0;
    for (auto _ : state) {
        // The IV goes in front of the ciphertext, as in a packet.
        counterIv(++n, out.data());
        int written = 0;
        int finalWritten = 0;
        // The IV is read back from the front of out, where counterIv just wrote it, and the
        // ciphertext is written right after it at offset 16.
        if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, out.data()) != 1 ||
            EVP_EncryptUpdate(ctx, out.data() + 16, &written, in.data(), static_cast<int>(size)) != 1 ||
            EVP_EncryptFinal_ex(ctx, out.data() + 16 + written, &finalWritten) != 1) {
            state.SkipWithError("encryption failed");
            break;
        }
        benchmark::DoNotOptimize(finalWritten);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_RawEvpDecrypt(benchmark::State& state) {
    Crypto::initialize(nullptr, nullptr);
    const int32_t mode = static_cast<int32_t>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    const auto key = makeKey();
    auto enc = Crypto::newEncryptor(mode, key.data(), 256);
    std::vector<uint8_t> in(size, 0x5a);
    std::vector<uint8_t> packet(size + 32);
    // The packet is made once by the transformer, so this baseline decrypts exactly the bytes that
    // BM_Decrypt does.
    const size_t packetLength = enc->transform(in.data(), in.size(), 0, packet.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, cipherOf(mode), nullptr, key.data(), nullptr);
    std::vector<uint8_t> out(packetLength);
    for (auto _ : state) {
        int written = 0;
        int finalWritten = 0;
        // The packet is read as a 16-byte IV followed by ciphertext; the length check fails the
        // run unless exactly size plaintext bytes come back, e.g. 1200 for the 1200-byte case.
        if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, packet.data()) != 1 ||
            EVP_DecryptUpdate(ctx, out.data(), &written, packet.data() + 16, static_cast<int>(packetLength - 16)) !=
                1 ||
            EVP_DecryptFinal_ex(ctx, out.data() + written, &finalWritten) != 1 ||
            static_cast<size_t>(written + finalWritten) != size) {
            state.SkipWithError("decryption failed");
            break;
        }
        benchmark::DoNotOptimize(finalWritten);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_Encrypt(benchmark::State& state) {
    Crypto::initialize(nullptr, nullptr);
    const int32_t mode = static_cast<int32_t>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    const auto key = makeKey();
    auto enc = Crypto::newEncryptor(mode, key.data(), 256);
    std::vector<uint8_t> in(size, 0x5a);
    std::vector<uint8_t> out(size + 32);
    for (auto _ : state) {
        size_t n = enc->transform(in.data(), in.size(), 0, out.data());
        // A zero length from transform counts as a failed encryption and stops the run.
        if (n == 0) {
            state.SkipWithError("encryption failed");
            break;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_Decrypt(benchmark::State& state) {
    Crypto::initialize(nullptr, nullptr);
    const int32_t mode = static_cast<int32_t>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    const auto key = makeKey();
    auto enc = Crypto::newEncryptor(mode, key.data(), 256);
    auto dec = Crypto::newDecryptor(mode, key.data(), 256);
    std::vector<uint8_t> in(size, 0x5a);
    std::vector<uint8_t> packet(size + 32);
    // Encrypted once, outside the loop; each iteration decrypts this same packet, and any length
    // other than size counts as a failure.
    size_t packetLength = enc->transform(in.data(), in.size(), 0, packet.data());
    std::vector<uint8_t> out(packetLength);
    for (auto _ : state) {
        size_t n = dec->transform(packet.data(), packetLength, 0, out.data());
        if (n != size) {
            state.SkipWithError("decryption failed");
            break;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// Arguments: cipher mode (1 AES-256-CBC, 2 ChaCha20), packet size in bytes.
void packetArgs(benchmark::internal::Benchmark* b) {
    // Each benchmark that applies this runs four cases: both modes, each with 160 and 1200 bytes.
    b->ArgNames({"mode", "bytes"});
    for (int mode : {1, 2}) {
        for (int size : {160, 1200}) {
            b->Args({mode, size});
        }
    }
}

// The copy involves no cipher, so it takes only the packet size.
BENCHMARK(BM_CopyBaseline)->Arg(160)->Arg(1200);
BENCHMARK(BM_RawEvpEncrypt)->Apply(packetArgs);
BENCHMARK(BM_Encrypt)->Apply(packetArgs);
BENCHMARK(BM_RawEvpDecrypt)->Apply(packetArgs);
BENCHMARK(BM_Decrypt)->Apply(packetArgs);

}  // namespace
