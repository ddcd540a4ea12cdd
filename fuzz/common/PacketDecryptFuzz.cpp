// Decryption of a received packet, as groups and the election do it before
// reading anything: AES-256-CBC or ChaCha20, with a 16-byte IV or an IV-table
// offset. The first input byte picks the form; the rest is the packet. What
// comes out never exceeds the packet (the caller's buffer holds exactly that
// much).

#include "common/crypto/Transformer.h"
#include "fuzz/FuzzTarget.h"

#include <memory>

TESSAL_FUZZ_TARGET(PacketDecrypt) {
    static const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    static const std::vector<uint8_t> ivTable = [] {
        std::vector<uint8_t> table(1000);
        for (size_t i = 0; i < table.size(); ++i) {
            table[i] = static_cast<uint8_t>(i * 7);
        }
        return table;
    }();
    FuzzSupport::FuzzInput input(data, size);
    const uint8_t form = input.takeByte();
    const int32_t mode = (form & 1) != 0 ? Crypto::Transformer::cmChaCha20 : Crypto::Transformer::cmAes256Cbc;
    const size_t clearLength = (form >> 2) & 3;
    auto decryptor = Crypto::newDecryptor(mode, key, 256);
    FUZZ_CHECK(decryptor != nullptr && decryptor->isReady());
    if ((form & 2) != 0) {
        decryptor->setIvTable(ivTable.data(), ivTable.size());
    }
    const std::vector<uint8_t> packet = input.takeRest();
    std::unique_ptr<uint8_t[]> plain(new uint8_t[packet.size()]);
    const size_t length = decryptor->transform(packet.data(), packet.size(), clearLength, plain.get());
    FUZZ_CHECK(length <= packet.size());
    return 0;
}
