// libFuzzer target: json_escape on random bytes and a random cap from 3 up.
// The output with its terminator fits the cap, holds no control byte, never
// ends in a lone escaping backslash, and between quotes parses as a JSON
// string whose value is a prefix of the input with its control bytes dropped.
#include "internals.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t cap = 3 + ((size_t)data[0] | (size_t)data[1] << 8) % 4096;
    std::string src((const char *)data + 2, size - 2);
    src = src.c_str(); // the routine reads up to the first NUL

    // Exactly cap bytes, so that ASan sees any write past them.
    std::vector<char> dst(cap);
    json_escape(src.c_str(), dst.data(), cap);

    size_t len = strnlen(dst.data(), cap);
    if (len + 1 > cap)
        abort();
    size_t trailing = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)dst[i];
        if (c < 0x20)
            abort();
        trailing = c == '\\' ? trailing + 1 : 0;
    }
    if (trailing % 2)
        abort();

    // Bytes from 0x80 pass through unvalidated; only the JSON syntax is
    // checked here, so stand them in with one ASCII letter each.
    std::string quoted = "\"";
    for (size_t i = 0; i < len; i++)
        quoted += (unsigned char)dst[i] >= 0x80 ? 'x' : dst[i];
    quoted += "\"";
    auto j = nlohmann::json::parse(quoted, nullptr, false);
    if (j.is_discarded() || !j.is_string())
        abort();

    std::string kept;
    for (unsigned char c : src)
        if (c >= 0x20)
            kept += c >= 0x80 ? 'x' : (char)c;
    if (kept.compare(0, j.get<std::string>().size(), j.get<std::string>()) != 0)
        abort();
    return 0;
}
