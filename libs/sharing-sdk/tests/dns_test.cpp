/*
 * Tests the DNS side of the SDK. It checks how TXT responses are parsed (with packets built by
 * dns_txt_answer and then altered), which texts count as yes, the query packet layout and the
 * resolver-list syntax. It also checks raw UDP queries and system-resolver lookups against
 * DnsStandin, and DomainSwitch caching driven by a clock the test moves. Finally it checks how
 * candidate URLs are built from the process-wide configuration, which the tests that change it
 * reset with configure({}).
 */
#include <gtest/gtest.h>

#include <chrono>

#include "config_internal.hpp"
#include "dns_switch.hpp"
#include "kelvra/sdk/config.hpp"
#include "kelvra/sdk/dns.hpp"
#include "standins.hpp"

namespace kelvra::sdk {
namespace {

using namespace std::chrono_literals;
using testing::DnsStandin;

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

std::vector<std::uint8_t> answer_with(const std::vector<std::string>& texts) {
    // Each answer is built from a real query packet with id 0x1234, so header and question are
    // well formed.
    return testing::dns_txt_answer(txt_query_packet(0x1234, "b.alt-a.test"), texts);
}

TEST(DnsTxtResponse, ReadsTheTextsOfTxtAnswersInOrderJoiningTheirStrings) {
    // The 300-character text travels as strings of 255 and 45 characters, and the parser must join
    // them back into one.
    auto packet = answer_with({"y", std::string(300, 'a')});
    const auto texts = parse_dns_txt_response(packet);
    ASSERT_TRUE(texts.has_value());
    EXPECT_EQ(*texts, (std::vector<std::string>{"y", std::string(300, 'a')}));
}

TEST(DnsTxtResponse, NameErrorIsAnEmptyList) {
    // A name error carries no answers; the parser reports an empty list rather than nothing.
    const auto packet = testing::dns_txt_answer(txt_query_packet(7, "b.alt-a.test"), {}, true);
    const auto texts = parse_dns_txt_response(packet);
    ASSERT_TRUE(texts.has_value());
    EXPECT_TRUE(texts->empty());
}

TEST(DnsTxtResponse, SkipsOtherRecordTypesAndReplacesInvalidUtf8) {
    auto packet = answer_with({"\xFFy"});
    packet[7] = 2;  // a second answer: an A record, placed after the TXT one
    const auto a_record = bytes({0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x04, 127, 0, 0, 1});
    packet.insert(packet.end(), a_record.begin(), a_record.end());
    const auto texts = parse_dns_txt_response(packet);
    ASSERT_TRUE(texts.has_value());
    // The invalid byte 0xFF is replaced by U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ(*texts, std::vector<std::string>{"\xEF\xBF\xBDy"});
}

TEST(DnsTxtResponse, RefusesMalformedDatagramsWithoutReadingPastTheEnd) {
    const auto good = answer_with({"y"});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
    };
    std::vector<Case> cases;
    cases.push_back({"shorter than a header", std::vector<std::uint8_t>(good.begin(), good.begin() + 11)});
    auto query = good;
    // Clearing the top bit of byte 2 turns the packet back into a query.
    query[2] &= 0x7F;
    cases.push_back({"a query, not an answer", query});
    auto server_failure = good;
    // Response code 2 (server failure), with recursion available kept.
    server_failure[3] = 0x82;
    cases.push_back({"server failure", server_failure});
    // Cuts at every length from the bare header up to one byte short.
    for (std::size_t cut = 12; cut < good.size(); ++cut) {
        cases.push_back({"cut short", std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(cut))});
    }
    auto long_string = good;
    // For the answer "y", the last two bytes are the string length 1 and 'y'; a length of 9 runs
    // past the record.
    long_string[long_string.size() - 2] = 9;  // the character-string claims more than the record holds
    cases.push_back({"string past its record", long_string});
    auto more_answers = good;
    // Two answers are claimed, but only one follows.
    more_answers[7] = 2;
    cases.push_back({"more answers than present", more_answers});
    // One question whose first label claims 60 bytes with only one byte left.
    auto label = bytes({0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 60, 'a'});
    cases.push_back({"label past the end", label});
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_dns_txt_response(c.packet).has_value()) << c.name << " (" << c.packet.size() << " bytes)";
    }
}

TEST(DnsDecision, OnlyASingleYCountsAfterSpacesAndQuotes) {
    // Surrounding spaces and quotes are stripped and case is ignored, then the text must be
    // exactly y. Any matching text in a list counts, as {"n", "y"} shows, and no texts means no.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"y"}, true},          {{"Y"}, true},     {{"\"y\""}, true}, {{"  y  "}, true},
        {{" \"\"y\" "}, true},  {{"n", "y"}, true}, {{"yes"}, false},  {{"n"}, false},
        {{""}, false},          {{}, false},        {{"\"yy\""}, false},
    };
    for (const auto& [texts, expected] : cases) {
        EXPECT_EQ(txt_says_yes(texts), expected) << (texts.empty() ? "(none)" : texts.front());
    }
}

TEST(DnsQueryPacket, HasTheHeaderQuestionAndTxtType) {
    const auto packet = txt_query_packet(0xABCD, "b.alt.example");
    // The id is big-endian, followed by flags 0x0100 (recursion desired), one question,
    // length-prefixed labels ending in 0, type 16 and class 1.
    EXPECT_EQ(packet, bytes({0xAB, 0xCD, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'b', 3, 'a', 'l', 't', 7, 'e', 'x', 'a', 'm',
                             'p', 'l', 'e', 0, 0, 0x10, 0, 1}));
}

TEST(ResolverList, ReadsAddressesWithAndWithoutPorts) {
    // Entries are split by commas or spaces, and a missing port means 53. A bracketed IPv6 address
    // may carry a port. "bogus" and port 0 are dropped, which leaves 3.
    const auto resolvers = parse_resolver_list("1.1.1.1, 127.0.0.1:5353 [::1]:54,bogus, 8.8.8.8:0");
    ASSERT_EQ(resolvers.size(), 3u);
    EXPECT_EQ(resolvers[0].address, "1.1.1.1");
    EXPECT_EQ(resolvers[0].port, 53);
    EXPECT_EQ(resolvers[1].port, 5353);
    EXPECT_EQ(resolvers[2].address, "::1");
    EXPECT_EQ(resolvers[2].port, 54);
}

class RawQuery : public ::testing::Test {
protected:
    std::optional<std::vector<std::string>> ask(const DnsStandin& standin, std::chrono::milliseconds limit = 2s) {
        return raw_txt_query("b.alt-a.test", {{"127.0.0.1", standin.port()}}, limit);
    }
};

TEST_F(RawQuery, TakesTheAnswerWithItsOwnIdAndIgnoresForeignOnes) {
    // The foreign-id answer arrives first and must be ignored in favour of the matching one.
    DnsStandin standin(testing::foreign_id_then({"\"y\""}));
    const auto texts = ask(standin);
    ASSERT_TRUE(texts.has_value());
    EXPECT_EQ(*texts, std::vector<std::string>{"\"y\""});
}

TEST_F(RawQuery, OnlyForeignAnswersEndAfterTheTimeLimit) {
    DnsStandin standin(testing::only_foreign_id());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(ask(standin, 300ms).has_value());
    // A foreign answer must not end the wait early; the full limit passes before nothing is
    // returned.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST_F(RawQuery, MovesOnToTheNextResolverWhenOneIsSilent) {
    DnsStandin silent(testing::silence());
    DnsStandin answering(testing::answers({"y"}));
    // The 200 ms limit applies to the silent resolver before the query moves on to the next one.
    const auto texts = raw_txt_query("b.alt-a.test", {{"127.0.0.1", silent.port()}, {"127.0.0.1", answering.port()}}, 200ms);
    ASSERT_TRUE(texts.has_value());
    // Each resolver is asked exactly once.
    EXPECT_EQ(silent.queries(), 1);
    EXPECT_EQ(answering.queries(), 1);
}

TEST(SystemLookup, NameErrorAndTextsThroughTheSystemResolver) {
    DnsStandin standin(testing::name_error());
    const Resolver server{"127.0.0.1", standin.port()};
    EXPECT_EQ(system_txt_lookup("b.alt-a.test", server).outcome, SystemLookup::Outcome::no_record);
    standin.set_behaviour(testing::answers({"y"}));
    const auto found = system_txt_lookup("b.alt-a.test", server);
    EXPECT_EQ(found.outcome, SystemLookup::Outcome::texts);
    EXPECT_EQ(found.texts, std::vector<std::string>{"y"});
}

// The switch over the stand-in: the system resolver's path and the raw path, with a clock of the test's own.
class Switch : public ::testing::Test {
protected:
    DnsStandin system_resolver{testing::answers({"y"})};
    // "y" and "Y" tell the two paths apart in the answers.
    DnsStandin raw_resolver{testing::answers({"Y"})};
    // A fixed clock that only the tests move.
    std::chrono::steady_clock::time_point now{};
    int system_calls = 0;
    int raw_calls = 0;
    bool system_fails = false;

    DomainSwitch make() {
        return DomainSwitch(
            "b.alt-a.test",
            [this](const std::string& name) {
                ++system_calls;
                // A default SystemLookup counts as a failure, as the raw fallback test shows.
                if (system_fails) return SystemLookup{};
                return system_txt_lookup(name, Resolver{"127.0.0.1", system_resolver.port()});
            },
            [this](const std::string& name) {
                ++raw_calls;
                // The raw path asks only raw_resolver, with a 500 ms limit.
                return raw_txt_query(name, {{"127.0.0.1", raw_resolver.port()}}, 500ms);
            },
            [this] { return now; });
    }
};

// The answer is cached for 600 seconds. 5 min plus 299 s is 599 s, still cached with one query;
// the next second makes 600 s and triggers a fresh lookup, which now sees the name error.
TEST_F(Switch, AnswersFromItsCacheForTenMinutes) {
    auto domain_switch = make();
    EXPECT_TRUE(domain_switch.use_alternate_domain());
    system_resolver.set_behaviour(testing::name_error());
    now += 5min;
    EXPECT_TRUE(domain_switch.use_alternate_domain());
    now += 299s;
    EXPECT_TRUE(domain_switch.use_alternate_domain());
    EXPECT_EQ(system_resolver.queries(), 1);
    now += 1s;  // 600 s after the lookup
    EXPECT_FALSE(domain_switch.use_alternate_domain());
    EXPECT_EQ(system_resolver.queries(), 2);
    // The system path succeeded each time, so the raw path was never used.
    EXPECT_EQ(raw_calls, 0);
}

TEST_F(Switch, NameErrorGivesFalseWithoutARawQuery) {
    system_resolver.set_behaviour(testing::name_error());
    auto domain_switch = make();
    EXPECT_FALSE(domain_switch.use_alternate_domain());
    // A name error is a final answer, so no raw query follows.
    EXPECT_EQ(raw_calls, 0);
}

TEST_F(Switch, SystemFailureFallsBackToTheRawQuery) {
    system_fails = true;
    auto domain_switch = make();
    // The system path failed, so the raw path's "Y" answer decides.
    EXPECT_TRUE(domain_switch.use_alternate_domain());
    EXPECT_EQ(raw_resolver.queries(), 1);
}

TEST_F(Switch, BothFailingKeepsTheLastAnswerForTheNextPeriod) {
    auto domain_switch = make();
    EXPECT_TRUE(domain_switch.use_alternate_domain());
    system_fails = true;
    raw_resolver.set_behaviour(testing::silence());
    now += 10min;
    // At 10 minutes, both paths fail and the last answer, true, is kept.
    EXPECT_TRUE(domain_switch.use_alternate_domain());
    EXPECT_EQ(raw_calls, 1);
    now += 1min;
    // One minute later no new attempt is made; the kept answer lasts for a new period.
    EXPECT_TRUE(domain_switch.use_alternate_domain());
    EXPECT_EQ(raw_calls, 1);
}

TEST_F(Switch, YesIsNotY) {
    system_resolver.set_behaviour(testing::answers({"yes"}));
    auto domain_switch = make();
    // "yes" is not a single y, so the switch stays off.
    EXPECT_FALSE(domain_switch.use_alternate_domain());
}

TEST(CandidateUrls, PrimaryThenDomainBAndLocalUrlsAlone) {
    // Designated initializers must list the fields in declaration order.
    configure({.download_base_url = {}, .consent_api_url = {}, .primary_domain = "kelvra.example",
               .alternate_domain_a = {}, .alternate_domain_b = "kelvra-b.example", .resolvers = {},
               .library_public_key = {}});
    // The primary URL comes first, then the same URL with domain B in place of the primary.
    EXPECT_EQ(candidate_urls("https://api.kelvra.example/v2/consent"),
              (std::vector<std::string>{"https://api.kelvra.example/v2/consent", "https://api.kelvra-b.example/v2/consent"}));
    // A local URL is returned alone, with no domain replacement.
    EXPECT_EQ(candidate_urls("http://127.0.0.1:4000/status"), std::vector<std::string>{"http://127.0.0.1:4000/status"});
    // Every occurrence of the domain is replaced, not only the host.
    EXPECT_EQ(replace_domain("https://kelvra.example/x/kelvra.example", "b.test"), "https://b.test/x/b.test");
    EXPECT_FALSE(use_alternate_domain());  // no domain A: no switch to look up
    configure({});
}

// With the switch saying yes, domain A replaces the primary URL, and domain B still follows it.
TEST(CandidateUrls, SwitchedToDomainAFirst) {
    SdkConfig config;
    config.primary_domain = "kelvra.example";
    config.alternate_domain_a = "kelvra-a.example";
    config.alternate_domain_b = "kelvra-b.example";
    configure(config);
    int lookups = 0;
    // The injected switch always answers "\"y\"" through the system path and counts its calls.
    set_domain_switch(std::make_shared<DomainSwitch>(
        "b.kelvra-a.example",
        [&](const std::string&) {
            ++lookups;
            return SystemLookup{.outcome = SystemLookup::Outcome::texts, .texts = {"\"y\""}};
        },
        [](const std::string&) { return std::optional<std::vector<std::string>>(); },
        [] { return std::chrono::steady_clock::now(); }));
    EXPECT_EQ(candidate_urls("https://dl.kelvra.example/native_libs_v2/version.json"),
              (std::vector<std::string>{"https://dl.kelvra-a.example/native_libs_v2/version.json",
                                        "https://dl.kelvra-b.example/native_libs_v2/version.json"}));
    EXPECT_EQ(candidate_urls("http://127.0.0.1:9/status").size(), 1u);
    // Across both candidate_urls calls, the switch was consulted once.
    EXPECT_EQ(lookups, 1);
    configure({});
}

}  // namespace
}  // namespace kelvra::sdk
