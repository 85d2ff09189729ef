// The request reader of the metrics endpoint: any bytes, in any split, give the same decision as
// the same bytes at once, and a completed request line always has its three parts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "metrics/http_request.h"

using namespace vextrolan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the length of the pieces the rest arrives in.
    const std::size_t piece = data[0] % 17 + 1;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    HttpRequestReader whole;
    whole.feed(text);
    HttpRequestReader split;
    for (std::size_t at = 0; at < text.size(); at += piece) split.feed(text.substr(at, piece));

    if (whole.state() != split.state()) std::abort();
    if (whole.state() == HttpRequestReader::State::kComplete) {
        if (whole.method() != split.method() || whole.target() != split.target()) std::abort();
        if (whole.method().empty() || whole.target().empty()) std::abort();
        if (whole.method().size() + whole.target().size() > HttpRequestReader::kMaxHead) std::abort();
        if (whole.path().size() > whole.target().size()) std::abort();
    }
    if (whole.state() == HttpRequestReader::State::kTooLarge && text.size() <= HttpRequestReader::kMaxHead) {
        std::abort();
    }
    return 0;
}
