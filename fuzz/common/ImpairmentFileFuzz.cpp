// The shared impairment file as another process may have left it: mapped,
// its header checked (a foreign one resets the table), queried by name, and
// written; no query answers less than the configured value.

#include "common/net/TransportImpairment.h"
#include "fuzz/FuzzTarget.h"

#include <unistd.h>

TESSAL_FUZZ_TARGET(ImpairmentFile) {
    static const std::string path = FuzzSupport::scratchPath("impairment");
    ::unlink(path.c_str());
    FuzzSupport::writeFile(path, data, size);

    Utils::ImpairmentTable table;
    FUZZ_CHECK(table.open(path));
    // Names as the groups ask for them, the first entry's own name (whatever
    // bytes it holds) and the wildcard.
    std::string firstName;
    if (size > Utils::ImpairmentTable::kHeaderBytes) {
        const size_t n = std::min(size - Utils::ImpairmentTable::kHeaderBytes, Utils::ImpairmentTable::kNameBytes);
        firstName.assign(reinterpret_cast<const char*>(data) + Utils::ImpairmentTable::kHeaderBytes, n);
    }
    const char* keys[] = {"g1", "*", firstName.c_str(), ""};
    for (const char* key : keys) {
        for (int direction = 0; direction < 2; ++direction) {
            for (auto field : {Utils::ImpairmentTable::Loss, Utils::ImpairmentTable::Jitter,
                               Utils::ImpairmentTable::Error}) {
                FUZZ_CHECK(table.query(field, 5, direction, key, "g2") >= 5);
                FUZZ_CHECK(table.query(field, -5, direction, key) >= 0);
            }
        }
    }
    if (table.set("g1", 10, -1, 20, -1, 30, -1)) {
        FUZZ_CHECK(table.query(Utils::ImpairmentTable::Jitter, 0, 0, "g1") >= 20);
    }
    (void)table.clear(firstName.c_str());
    return 0;
}
