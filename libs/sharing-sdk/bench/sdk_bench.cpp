// The sharing SDK's hot paths: the domain switch answered from its cache, and the checks of a 20 MB library
// (shape rules and the minisign signature over the whole file).
#include <benchmark/benchmark.h>

#include "config_internal.hpp"
#include "dns_switch.hpp"
#include "kelvra/sdk/config.hpp"
#include "kelvra/sdk/dns.hpp"
#include "kelvra/sdk/libfile.hpp"
#include "standins.hpp"

namespace kelvra::sdk {
namespace {

void BM_UseAlternateDomainFromCache(benchmark::State& state) {
    set_domain_switch(std::make_shared<DomainSwitch>(
        "b.alt-a.example",
        [](const std::string&) { return SystemLookup{.outcome = SystemLookup::Outcome::texts, .texts = {"y"}}; },
        [](const std::string&) { return std::optional<std::vector<std::string>>(); },
        [] { return std::chrono::steady_clock::now(); }));
    use_alternate_domain();  // the one lookup of the period
    for (auto _ : state) benchmark::DoNotOptimize(use_alternate_domain());
}
BENCHMARK(BM_UseAlternateDomainFromCache);

void BM_ValidateLibraryBytes20MB(benchmark::State& state) {
    std::vector<std::uint8_t> library(20 * 1024 * 1024, 0x90);
    const std::uint8_t header[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 62, 0};
    std::copy(std::begin(header), std::end(header), library.begin());
    const testing::TestSigner signer;
    const std::string signature = signer.sign(library);
    SdkConfig config;
    config.library_public_key = signer.public_key;
    configure(config);
    for (auto _ : state) {
        const auto result = validate_library_bytes(library, signature);
        if (!result.ok()) state.SkipWithError(result.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * library.size()));
}
BENCHMARK(BM_ValidateLibraryBytes20MB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvra::sdk
