/*
 * Checks joining a host and port into one address, splitting it again, and building the pair
 * directly. Two tables fix the exact text or error for single inputs. The remaining tests tie the
 * functions together: splitting must undo joining for valid ports, and hostPortOf must give the
 * same result or the same error text as joining and then splitting.
 */
#include "tunnel/address.h"

#include <gtest/gtest.h>

namespace vextrolan {
namespace {

struct JoinCase {
    std::string host;
    std::int64_t port;
    std::string joined;
};

// GoogleTest finds this overload through the argument's namespace and prints the case readably
// instead of as raw bytes.
void PrintTo(const JoinCase& c, std::ostream* os) { *os << '"' << c.host << "\" " << c.port; }

class JoinHostPortTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinHostPortTest, BracketsOnlyHostsWithAColon) {
    EXPECT_EQ(joinHostPort(GetParam().host, GetParam().port), GetParam().joined);
}

// Joining validates nothing: ports 70000 and -1 are written as they are, and spaces are kept. A
// host that already has brackets still contains colons, so it gets a second pair: "[::1]" becomes
// "[[::1]]:443".
INSTANTIATE_TEST_SUITE_P(Hosts, JoinHostPortTest,
                         ::testing::Values(JoinCase{"127.0.0.1", 443, "127.0.0.1:443"},
                                           JoinCase{"::1", 443, "[::1]:443"}, JoinCase{"[::1]", 443, "[[::1]]:443"},
                                           JoinCase{"", 8080, ":8080"}, JoinCase{"example.org", 0, "example.org:0"},
                                           JoinCase{" host ", 1, " host :1"},
                                           JoinCase{"fe80::1%eth0", 22, "[fe80::1%eth0]:22"},
                                           JoinCase{"a", 70000, "a:70000"}, JoinCase{"a", -1, "a:-1"}));

struct SplitCase {
    std::string address;
    std::string host;  // expected host, or the expected error text when port < 0
    // A negative value marks a case that must fail. It cannot clash with a successful one, since
    // valid ports are 0 to 65535.
    int port;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.address << '"'; }

class SplitHostPortTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPortTest, TakesJoinedAddressesApartAndNamesTheFault) {
    const SplitCase& c = GetParam();
    Result<HostPort> hp = splitHostPort(c.address);
    if (c.port < 0) {
        ASSERT_FALSE(hp);
        EXPECT_EQ(hp.error().text, c.host);
    } else {
        ASSERT_TRUE(hp) << hp.error().text;
        EXPECT_EQ(hp->host, c.host);
        EXPECT_EQ(hp->port, c.port);
    }
}

// Errors quote the whole address before the reason. For "a:" the second colon in "a::" belongs to
// the message, and the empty port leaves two spaces before the bracket. "::1:443" fails because an
// IPv6 host needs brackets to set its colons apart from the port's.
INSTANTIATE_TEST_SUITE_P(
    Addresses, SplitHostPortTest,
    ::testing::Values(SplitCase{"127.0.0.1:443", "127.0.0.1", 443}, SplitCase{"[::1]:443", "::1", 443},
                      SplitCase{":8080", "", 8080}, SplitCase{"[::]:0", "::", 0},
                      SplitCase{"localhost:65535", "localhost", 65535},
                      SplitCase{"[[::1]]:443", "address [[::1]]:443: unexpected '[' in address", -1},
                      SplitCase{"a:70000", "address a:70000: invalid port 70000 (must be 0-65535)", -1},
                      SplitCase{"a:-1", "address a:-1: invalid port -1 (must be 0-65535)", -1},
                      SplitCase{"a:100000", "address a:100000: invalid port 100000 (must be 0-65535)", -1},
                      SplitCase{"a:", "address a:: invalid port  (must be 0-65535)", -1},
                      SplitCase{"host", "address host: missing port in address", -1},
                      SplitCase{"::1:443", "address ::1:443: too many colons in address", -1},
                      SplitCase{"[::1:443", "address [::1:443: missing ']' in address", -1},
                      SplitCase{"[::1]", "address [::1]: missing port in address", -1},
                      SplitCase{"[::1]x:443", "address [::1]x:443: unexpected text after ']' in address", -1},
                      SplitCase{"a]b:1", "address a]b:1: unexpected ']' in address", -1}));

TEST(SplitHostPort, UndoesJoinForEveryValidPort) {
    // 0 and 65535 are the two ends of the valid range.
    for (std::int64_t port : {0, 1, 80, 65535}) {
        for (std::string host : {"10.0.0.1", "::1", "", "name"}) {
            Result<HostPort> hp = splitHostPort(joinHostPort(host, port));
            ASSERT_TRUE(hp) << hp.error().text;
            EXPECT_EQ(hp->host, host);
            EXPECT_EQ(hp->port, port);
        }
    }
}

// The pair taken straight to the socket must fail and succeed exactly as its joined text parsed.
TEST(HostPortOf, AgreesWithParsingTheJoinedText) {
    // 65535 and 65536 sit on either side of the limit, and INT64_MAX would show a port narrowed
    // before its range check. Hosts with stray brackets must fail as their joined text does:
    // "[::1]:5" with port 2 joins to "[[::1]:5]:2", which has a '[' inside the brackets.
    const std::pair<std::string, std::int64_t> pairs[] = {
        {"127.0.0.1", 443}, {"::1", 443}, {"", 8080},     {"example.org", 0}, {"fe80::1%eth0", 22},
        {"a", 65535},       {"a", 65536}, {"a", -1},      {"::1", 100000},    {"[::1]", 443},
        {"[a", 1},          {"a]", 1},    {"[::1]:5", 2}, {" host ", 1},      {"a", INT64_MAX}};
    for (const auto& [host, port] : pairs) {
        Result<HostPort> direct = hostPortOf(host, port);
        Result<HostPort> parsed = splitHostPort(joinHostPort(host, port));
        // Both must agree on success before either value or error is read below.
        ASSERT_EQ(direct.ok(), parsed.ok()) << host << " " << port;
        if (direct.ok()) {
            EXPECT_EQ(direct->host, parsed->host);
            EXPECT_EQ(direct->port, parsed->port);
        } else {
            EXPECT_EQ(direct.error().text, parsed.error().text);
        }
    }
}

}  // namespace
}  // namespace vextrolan
