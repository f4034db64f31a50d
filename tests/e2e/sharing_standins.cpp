// Stand-ins of the maker's sharing servers for the end-to-end test of sharing, on 127.0.0.1: the library
// download location holding our stand-in library signed with a throw-away key, and the consent API. Prints
// one JSON line with their addresses and the public key, then answers "consents" on standard input with the
// consent requests received so far (one JSON line); ends at the end of its input.
#include "standins.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

int main() {
    using namespace kelvra::sdk::testing;
    const TestSigner signer;
    DownloadStandin download;
    ConsentStandin consent;
    const auto library = read_bytes(CORVANE_STANDIN_PATH);
    download.put("/native_libs_v2/linux_amd64/libcorvane.so", std::string(library.begin(), library.end()));
    download.put("/native_libs_v2/linux_amd64/libcorvane.so.minisig", signer.sign(library));
    download.put("/native_libs_v2/version.json", R"({"dynamicBindingVersion": "2.4.0"})");

    std::cout << nlohmann::json{{"downloadUrl", download.url("/native_libs_v2")},
                                {"consentUrl", consent.url("")},
                                {"publicKey", signer.public_key}}
                     .dump()
              << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        if (line != "consents") continue;
        nlohmann::json requests = nlohmann::json::array();
        for (const auto& received : consent.received()) {
            requests.push_back({{"apikey", received.apikey},
                                {"contentType", received.content_type},
                                {"body", nlohmann::json::parse(received.body, nullptr, false)}});
        }
        std::cout << nlohmann::json{{"consents", requests}}.dump() << std::endl;
    }
    return 0;
}
