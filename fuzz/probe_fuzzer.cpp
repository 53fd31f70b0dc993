// libFuzzer target: the probe on arbitrary file contents. Every answer must
// be one valid JSON text shorter than the 64 KiB buffer, and a success text
// must close its stream list with "]}".
#include "internals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/log.h>
}

static std::string g_input_path;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = getenv("TMPDIR");
    g_input_path = std::string(dir ? dir : "/tmp") + "/spindrel-fuzz-" +
                   std::to_string(getpid()) + ".bin";
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(g_input_path.c_str(), "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);

    const char *text = spindrel_probe(g_input_path.c_str());
    size_t len = strnlen(text, sizeof g_probe_json);
    if (len >= sizeof g_probe_json)
        abort();
    auto j = nlohmann::json::parse(text, text + len, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("ok"))
        abort();
    if (j["ok"] == true && (len < 2 || strcmp(text + len - 2, "]}") != 0))
        abort();
    remove(g_input_path.c_str());
    return 0;
}
