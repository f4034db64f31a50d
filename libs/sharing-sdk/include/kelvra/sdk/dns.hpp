// The alternate domain switch: requests to the maker's domain are tried on the primary domain (or domain A
// when the TXT record "b.<domain A>" says "y") and then on domain B.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::sdk {

// Every occurrence of the primary domain in the URL replaced by the domain.
std::string replace_domain(std::string_view url, std::string_view domain);
// The URLs to try, in order: one when the URL does not name the primary domain, else two.
std::vector<std::string> candidate_urls(std::string_view url);
// The switch's answer, looked up at most once per 10 minutes per process.
bool use_alternate_domain();

// The TXT texts of a DNS answer (an empty list for a name error), none when the datagram is malformed.
std::optional<std::vector<std::string>> parse_dns_txt_response(std::span<const std::uint8_t> bytes);
// Whether any of the texts says "y" or "Y" (white space and double quotes around it ignored).
bool txt_says_yes(const std::vector<std::string>& texts);

}  // namespace kelvra::sdk
