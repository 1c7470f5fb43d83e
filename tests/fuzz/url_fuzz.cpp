// The URL parser, on texts as redirect URIs, endpoints and callback targets bring them. The input
// is a base and a URL text, split at the first line feed (a line feed inside a URL is removed by
// the parser anyway, so nothing is lost). Promises: what parses serialises to printable ASCII
// that parses back to itself, with and without a base; the form codec reads back what it writes;
// appending form pairs to a query keeps the pairs that were there.
#include "fuzz/fuzz_check.h"
#include "support/url.h"

using namespace pvl;
using url::Url;
namespace form = url::form_urlencoded;

namespace {

bool printable_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

// The serialisation is a fixed point of parse-and-serialise.
void check_reparses(const Url& u) {
    const std::string href = u.href();
    PVL_FUZZ_CHECK(printable_ascii(href));
    PVL_FUZZ_CHECK(href.starts_with(u.scheme() + ":"));
    auto again = Url::parse(href);
    PVL_FUZZ_CHECK(again.ok());
    PVL_FUZZ_CHECK(again->href() == href);
    PVL_FUZZ_CHECK(again->origin() == u.origin());
    PVL_FUZZ_CHECK(again->port() == u.port());
}

void check_form(std::string_view text) {
    const form::Pairs pairs = form::parse(text);
    const std::string written = form::serialize(pairs);
    PVL_FUZZ_CHECK(printable_ascii(written));
    PVL_FUZZ_CHECK(form::parse(written) == pairs);
    PVL_FUZZ_CHECK(form::serialize(form::parse(written)) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all = fuzz::as_text(data, size);
    const std::size_t split = all.find('\n');
    const std::string_view base_text = split == std::string_view::npos ? "" : all.substr(0, split);
    const std::string_view input = split == std::string_view::npos ? all : all.substr(split + 1);

    check_form(input);
    auto plain = Url::parse(input);
    if (plain) {
        check_reparses(*plain);
        const form::Pairs added = form::parse(base_text);
        const form::Pairs before = plain->query() ? form::parse(*plain->query()) : form::Pairs{};
        Url extended = *plain;
        extended.append_query_pairs(added);
        check_reparses(extended);
        form::Pairs expected = before;
        expected.insert(expected.end(), added.begin(), added.end());
        PVL_FUZZ_CHECK(form::parse(extended.query().value_or("")) == expected);
        PVL_FUZZ_CHECK(extended.fragment() == plain->fragment());
    }
    if (auto base = Url::parse(base_text)) {
        check_reparses(*base);
        if (auto joined = Url::parse(input, &*base))
            check_reparses(*joined);
    }
    return 0;
}
