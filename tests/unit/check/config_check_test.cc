// Where the check places what it finds, through its one entry point: FILE:LINE of the file that
// holds the key, word or file name, an included file too, for keys, words and certificates.
#include "check/config_check.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/model.h"
#include "support/dated_certificate.h"

namespace vextrolan {
namespace {

namespace fs = std::filesystem;

// This is 2023-11-14 22:13:20 UTC. The expired certificate of the cases ends one day earlier,
// which gives the 2023-11-13 22:13:20 in its expected line.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kDay = 24 * 60 * 60;

// The check works on the process-wide configuration once per process, so each runs in a child of
// its own, which hands back the lines it would print.
std::vector<std::string> checkInAChild(const std::string& config) {
    // The child writes to fds[1] and the parent reads from fds[0]. Each closes the end it does not
    // use; if the parent kept the write end open, its read loop would never see the end of the
    // data.
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        CheckRequest request;
        request.config = config;
        request.bind = false;
        // A fixed time keeps the expiry messages the same on whatever day the test runs.
        request.now = kNow;
        std::string out;
        for (const Diagnostic& d : checkConfiguration(request).diagnostics) out += formatDiagnostic(d);
        // A write to a pipe may take only part of the data, so the loop goes on from the first
        // byte not yet written.
        for (std::size_t at = 0; at < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
            // The child leaves with _exit, which skips the exit handlers and stream buffers it
            // inherited from the test process. Status 2 makes the parent's status check fail.
            if (n <= 0) ::_exit(2);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    // Reading must come before waitpid: a child with more output than the pipe holds would block
    // in write and never exit. The loop ends when the child's exit closes the last write end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that was killed by a signal or left with another status fails the test, but the
    // lines received so far are still returned for the failure message.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the check's child failed";
    std::vector<std::string> lines;
    // Only text ended by a newline becomes a line: "a\nb" would give just "a".
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// Writes the time in the form the check's messages use, in UTC so that the time zone of the
// machine does not matter.
std::string utcText(std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

// The texts hold placeholders because the folder is known only at run time, when fill() puts in
// the real paths.
struct PlaceCase {
    const char* name;
    const char* main;      // the configuration file; "{dir}" is its folder
    const char* included;  // inc.json beside it; null: none
    const char* expected;  // one line the check prints; "{main}", "{inc}", "{dir}", "{soon_end}" filled in
};

// GoogleTest finds this by the argument's type and shows the case's name instead of the raw bytes
// of the struct.
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

// Gives each case a fresh folder with three files to refer to: a certificate about to end, one
// that has ended and a file that is no certificate. The test body adds the configuration files.
class CheckPlaces : public ::testing::TestWithParam<PlaceCase> {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart. Cases within one
        // process share the name, so the folder is emptied first.
        dir_ = fs::path(::testing::TempDir()) / ("check-places-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write("soon.pem", testing_files::datedCertificatePem("soon", kNow - kDay, soonEnd()));
        write("old.pem", testing_files::datedCertificatePem("old", kNow - 10 * kDay, kNow - kDay));
        write("garbage.pem", "not a certificate\n");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The extra hour leaves 5 days and 1 hour, which the expected message gives as "in 5 days";
    // the time left is thus clear of the edge between two day counts.
    static std::int64_t soonEnd() { return kNow + 5 * kDay + 3600; }
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the child reads it.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    std::string fill(std::string text) const {
        const std::pair<std::string, std::string> values[] = {{"{main}", (dir_ / "main.json").string()},
                                                              {"{inc}", (dir_ / "inc.json").string()},
                                                              {"{dir}", dir_.string()},
                                                              {"{soon_end}", utcText(soonEnd())}};
        for (const auto& [from, to] : values) {
            // Each search starts again at the beginning of the text, so a value must not contain
            // its own placeholder or the loop would not end.
            for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
        }
        return text;
    }

    fs::path dir_;
};

TEST_P(CheckPlaces, NameTheFileAndLineThatHoldTheProblem) {
    const PlaceCase& c = GetParam();
    write("main.json", fill(c.main));
    // Cases whose text stands wholly in main.json have a null here and get no inc.json.
    if (c.included) write("inc.json", fill(c.included));
    const std::vector<std::string> lines = checkInAChild((dir_ / "main.json").string());
    const std::string expected = fill(c.expected);
    // One equal line is enough. Further lines and their order are not tested, as a configuration
    // may give several diagnostics, for example when a list names two certificates.
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << "expected: " << expected << "\ngot:\n"
                                                                            << ::testing::PrintToString(lines);
}

// The tunnel of the cases, kept in inc.json with the line given after it.
#define INCLUDED_TUNNEL "{\n    \"tunnels\": [\n%inc.json\n    ]\n}\n"

INSTANTIATE_TEST_SUITE_P(
    Places, CheckPlaces,
    ::testing::Values(
        PlaceCase{"UnknownKeyInAnIncludedFile", INCLUDED_TUNNEL,
                  "{\n"
                  "    \"listen\": { \"address\": \"127.0.0.1\", \"port\": 1,\n"
                  "        \"adress\": \"x\" },\n"
                  "    \"connect\": { \"address\": \"127.0.0.1\", \"port\": 9 }\n"
                  "}\n",
                  "{inc}:3: warning: Unknown key \"adress\" in tunnels[0].listen of file {main}; "
                  "did you mean \"address\"?"},
        PlaceCase{"RefusedWordInAnIncludedFile", INCLUDED_TUNNEL,
                  "{\n"
                  "    \"listen\": { \"address\": \"127.0.0.1\", \"port\": 1,\n"
                  "\n"
                  "        \"client-auth\": \"requird\" },\n"
                  "    \"connect\": { \"address\": \"127.0.0.1\", \"port\": 9 }\n"
                  "}\n",
                  "{inc}:4: error: Tunnel <127.0.0.1:1 -> 127.0.0.1:9> listen settings is invalid: unknown "
                  "client-auth word \"requird\"; allowed: request, any, optional, required, none"},
        PlaceCase{"CertificateEndingSoonInAnIncludedFile", INCLUDED_TUNNEL,
                  "{\n"
                  "    \"listen\": { \"address\": \"127.0.0.1\", \"port\": 1 },\n"
                  "    \"connect\": { \"address\": \"127.0.0.1\", \"port\": 9, \"tls\": true,\n"
                  "        \"server-name\": \"b\",\n"
                  "        \"ca\": [ \"{dir}/soon.pem\" ] }\n"
                  "}\n",
                  "{inc}:5: warning: Certificate CN=soon in {dir}/soon.pem expires on {soon_end}, in 5 days."},
        PlaceCase{"ExpiredCertificateOfTheMainFile",
                  "{\n"
                  "    \"tunnels\": [ {\n"
                  "        \"listen\": { \"address\": \"127.0.0.1\", \"port\": 1 },\n"
                  "        \"connect\": { \"address\": \"127.0.0.1\", \"port\": 9, \"tls\": true,\n"
                  "            \"ca\": [\n"
                  "                \"{dir}/soon.pem\",\n"
                  "                \"{dir}/old.pem\" ] }\n"
                  "    } ]\n"
                  "}\n",
                  nullptr,
                  "{main}:7: warning: Certificate CN=old of tunnel <127.0.0.1:1 -> 127.0.0.1:9> expired on "
                  "2023-11-13 22:13:20 UTC."},
        PlaceCase{"MissingCertificateFileInAnIncludedFile", INCLUDED_TUNNEL,
                  "{\n"
                  "    \"listen\": { \"address\": \"127.0.0.1\", \"port\": 1,\n"
                  "        \"certs\": [\n"
                  "            { \"cert\": \"{dir}/absent.pem\", \"key\": \"{dir}/absent.key\" } ] },\n"
                  "    \"connect\": { \"address\": \"127.0.0.1\", \"port\": 9 }\n"
                  "}\n",
                  "{inc}:4: error: Failed to read server certificate file: {dir}/absent.pem: open {dir}/absent.pem: "
                  "No such file or directory"},
        PlaceCase{"NoCertificateInACaFile",
                  "{\n"
                  "    \"tunnels\": [ {\n"
                  "        \"listen\": { \"address\": \"127.0.0.1\", \"port\": 1 },\n"
                  "        \"connect\": { \"address\": \"127.0.0.1\", \"port\": 9, \"tls\": true,\n"
                  "\n"
                  "            \"ca\": [ \"{dir}/garbage.pem\" ] }\n"
                  "    } ]\n"
                  "}\n",
                  nullptr, "{main}:6: error: Falied to load CA certificate file: {dir}/garbage.pem."}),
    [](const auto& info) { return std::string(info.param.name); });

#undef INCLUDED_TUNNEL

}  // namespace
}  // namespace vextrolan
