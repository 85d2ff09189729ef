// The scrape's text read back by the rules of the text format: every line a HELP, a TYPE or a
// sample; each family declared once, HELP then TYPE, with its samples after it and before the next
// family; names and labels well formed, values numbers, no series twice; histograms cumulative and
// closed by +Inf, their count the +Inf bucket.
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace vextrolan {
namespace {

using namespace std::chrono_literals;

// One sample line taken apart by parseSample. The labels keep the order of the line, and seriesKey
// depends on it: the same labels in another order count as another series.
struct Sample {
    std::string name;
    std::vector<std::pair<std::string, std::string>> labels;  // unescaped values
    double value = 0;
};

// Reads "name{a="x",b="y"} value"; no value when the line breaks a rule (the reason in *why).
std::optional<Sample> parseSample(const std::string& line, std::string* why) {
    // Both patterns are static, so they are compiled once and not again for each line. A metric
    // name may hold colons, a label name may not.
    static const std::regex name_re("[a-zA-Z_:][a-zA-Z0-9_:]*");
    static const std::regex label_re("[a-zA-Z_][a-zA-Z0-9_]*");
    Sample s;
    std::size_t i = line.find_first_of("{ ");
    // The comma operator stores the reason first and then yields the empty result, so why must
    // point to a string on every call.
    if (i == std::string::npos) return *why = "no value", std::nullopt;
    s.name = line.substr(0, i);
    if (!std::regex_match(s.name, name_re)) return *why = "bad metric name", std::nullopt;
    if (line[i] == '{') {
        ++i;
        // Reading line[i] at i == line.size() gives the terminating NUL, so a line cut short
        // between the braces ends in one of the faults below. A comma before the closing brace is
        // accepted, as in a{x="1",} 1.
        while (line[i] != '}') {
            const std::size_t eq = line.find('=', i);
            if (eq == std::string::npos || line[eq + 1] != '"') return *why = "bad label", std::nullopt;
            const std::string key = line.substr(i, eq - i);
            if (!std::regex_match(key, label_re)) return *why = "bad label name " + key, std::nullopt;
            std::string value;
            std::size_t j = eq + 2;
            for (; j < line.size() && line[j] != '"'; ++j) {
                if (line[j] != '\\') {
                    value += line[j];
                    continue;
                }
                // Steps onto the character after the backslash. If the backslash ends the line,
                // this reads the terminating NUL, which is reported as a bad escape.
                const char e = line[++j];
                if (e != '\\' && e != '"' && e != 'n') return *why = "bad escape", std::nullopt;
                value += e == 'n' ? '\n' : e;
            }
            if (j >= line.size()) return *why = "unterminated label value", std::nullopt;
            s.labels.emplace_back(key, value);
            i = j + 1;
            if (line[i] != ',' && line[i] != '}') return *why = "labels not separated by commas", std::nullopt;
            if (line[i] == ',') ++i;
        }
        ++i;
    }
    if (line[i] != ' ') return *why = "no blank before the value", std::nullopt;
    const std::string v = line.substr(i + 1);
    // These three are matched by hand, since from_chars takes no leading plus. They leave value at
    // 0, so later comparisons of counts see 0 for them.
    if (v == "+Inf" || v == "-Inf" || v == "NaN") return s;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s.value);
    // The number must reach the end of the line: for "1 2" from_chars stops at the blank, and the
    // line is refused although a number was read.
    if (ec != std::errc() || end != v.data() + v.size()) return *why = "value not a number: " + v, std::nullopt;
    return s;
}

// Builds the identity of a series from its name and labels. With without_le the name is cut at its
// last underscore and le is dropped, so h_bucket{x="1",le="5"}, h_sum{x="1"} and h_count{x="1"}
// all give "h|x=1" and meet in one histogram.
std::string seriesKey(const Sample& s, bool without_le = false) {
    std::string key = s.name.substr(0, without_le ? s.name.rfind('_') : std::string::npos);
    for (const auto& [k, v] : s.labels) {
        if (!(without_le && k == "le")) key += "|" + k + "=" + v;
    }
    return key;
}

// Every rule the text breaks, one line each; empty when it keeps them all.
std::vector<std::string> formatFaults(const std::string& text) {
    std::vector<std::string> faults;
    if (text.empty() || text.back() != '\n') faults.push_back("the text does not end with a line feed");
    std::set<std::string> families, series;
    // The state carried from line to line. HELP fills help_of and clears family, so a sample
    // between HELP and TYPE lies outside a family; TYPE sets family and clears help_of, so a
    // second TYPE without a new HELP is a fault.
    std::string family, type, help_of;
    struct Histogram {
        // Minus infinity lets any finite first bound pass the strictly increasing check.
        double last_le = -INFINITY;
        double last_count = 0;
        // Optional, so that a missing line can be told from a value of 0.
        std::optional<double> inf, count;
        bool sum = false;
    };
    std::map<std::string, Histogram> histograms;
    std::size_t start = 0;
    for (std::size_t n = 1; start < text.size(); ++n) {
        const std::size_t end = text.find('\n', start);
        // Without a last line feed, end is npos and substr takes the rest of the text, so an
        // unfinished last line is still checked like the others.
        const std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        auto fault = [&](const std::string& what) {
            faults.push_back("line " + std::to_string(n) + ": " + what + ": " + line);
        };
        if (line.rfind("# HELP ", 0) == 0) {
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            if (!families.insert(name).second) fault("family declared twice");
            // The prefix has 7 characters and one blank follows the name, so help text exists only
            // beyond 8 + name.size(): "# HELP a A." has 11 characters against 9.
            if (line.size() <= 8 + name.size()) fault("no help text");
            help_of = name;
            family.clear();
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            const std::size_t sp = line.find(' ', 7);
            family = line.substr(7, sp - 7);
            type = sp == std::string::npos ? "" : line.substr(sp + 1);
            if (family != help_of) fault("TYPE not right after its HELP");
            if (type != "counter" && type != "gauge" && type != "histogram") fault("unknown type");
            if (type == "counter" && !family.ends_with("_total")) fault("a counter's name without _total");
            help_of.clear();
            continue;
        }
        if (line.empty() || line[0] == '#') {
            fault("neither HELP, TYPE nor a sample");
            continue;
        }
        std::string why;
        std::optional<Sample> s = parseSample(line, &why);
        if (!s) {
            fault(why);
            continue;
        }
        if (family.empty()) {
            fault("sample outside a family");
            continue;
        }
        // The key holds le here, so the buckets of one histogram count as different series.
        if (!series.insert(seriesKey(*s)).second) fault("series twice");
        if (type != "histogram") {
            if (s->name != family) fault("sample of another family");
            continue;
        }
        Histogram& h = histograms[seriesKey(*s, true)];
        if (s->name == family + "_bucket") {
            std::optional<std::string> le;
            for (const auto& [k, v] : s->labels) {
                if (k == "le") le = v;
            }
            if (!le) {
                fault("bucket without le");
                continue;
            }
            const double bound = *le == "+Inf" ? INFINITY : std::stod(*le);
            // Equal bounds are a fault too. This catches le="1" followed by le="1.0", which the
            // series check lets through because the texts differ.
            if (bound <= h.last_le) fault("buckets not in increasing order");
            if (s->value < h.last_count) fault("buckets not cumulative");
            h.last_le = bound;
            h.last_count = s->value;
            if (*le == "+Inf") h.inf = s->value;
        } else if (s->name == family + "_sum") {
            h.sum = true;
        } else if (s->name == family + "_count") {
            h.count = s->value;
        } else {
            fault("sample of another family");
        }
    }
    // These checks wait for the end of the text, since the lines of one histogram may be spread
    // among those of other label sets in its family.
    for (const auto& [key, h] : histograms) {
        if (!h.inf) faults.push_back(key + ": no +Inf bucket");
        if (!h.sum) faults.push_back(key + ": no _sum");
        // A missing _count is an empty optional and differs from any value, so it is reported here
        // as well. Without a +Inf bucket the check is skipped, which keeps that mistake to one
        // fault.
        if (h.inf && h.count != h.inf) faults.push_back(key + ": _count is not the +Inf bucket");
    }
    return faults;
}

TEST(ExpositionFormat, TheReaderFindsFaultsOfEachKind) {
    // The reader itself, on texts that break one rule each, so that a clean scrape means something.
    const std::vector<std::pair<std::string, std::string>> broken{
        {"# HELP a_total A.\n# TYPE a_total counter\na_total 1\n# HELP a_total A.\n# TYPE a_total counter\n",
         "family declared twice"},
        {"# HELP a A.\n# TYPE a gauge\nb 1\n", "sample of another family"},
        {"a 1\n", "sample outside a family"},
        {"# HELP a A.\n# TYPE a gauge\na{x=\"1\"} 1\na{x=\"1\"} 2\n", "series twice"},
        {"# HELP a A.\n# TYPE a gauge\na{x=\"\\t\"} 1\n", "bad escape"},
        {"# HELP a A.\n# TYPE a gauge\na one\n", "value not a number"},
        {"# HELP h A.\n# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
         "buckets not cumulative"},
        {"# HELP h A.\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n", "no +Inf bucket"},
        {"# HELP h A.\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n",
         "_count is not the +Inf bucket"},
        {"# HELP a A.\n# TYPE a counter\na 1\n", "a counter's name without _total"},
        {"# HELP a A.\n# TYPE a gauge\na 1", "does not end with a line feed"},
    };
    for (const auto& [text, fault] : broken) {
        const std::vector<std::string> found = formatFaults(text);
        // Exactly one fault is required, so each text must keep all the other rules. In the bucket
        // case the counts fall from 2 to 1, but _count is 1 like the +Inf bucket.
        ASSERT_EQ(found.size(), 1u) << text << ::testing::PrintToString(found);
        EXPECT_NE(found[0].find(fault), std::string::npos) << found[0];
    }
}

TEST(ExpositionFormat, AScrapeKeepsEveryRuleWithTunnelsCertificatesAndLatencies) {
    // The second name holds a backslash, quotes and a line feed, the three characters that a label
    // value has to escape.
    CounterTable table({"<a:1 -> b:2>", "<x\\y:3 -> \"q\"\n:4>"}, 2);
    for (std::size_t i = 0; i < 2; ++i) {
        TunnelCounters& c = table.local(i);
        c.accepted.add(5 + i);
        // Three opened less one closed gives the 2 active connections expected below.
        c.opened.add(3);
        c.closed.add(1);
        c.relayed[0].add(1000);
        c.dial_failures[1].add(2);
        const std::chrono::microseconds latencies[] = {500us, 3ms, 40ms, 2s, 60s};
        for (std::chrono::microseconds took : latencies) {
            c.handshake.record(took);
            c.dial.record(took * 2);
        }
    }
    table.setUp(0, true);
    // The quote in the second certificate's name and the empty commit are deliberate: the one
    // needs escaping, the other must leave no commit label in the build line checked below.
    const std::string text = renderMetrics(
        table, {{"a:1 -> b:2", "listen", "srv", 1900000000}, {"a:1 -> b:2", "connect", "cli\"ent", 1800000000}},
        ProcessFacts{.version = "1.1", .build = "42", .commit = "", .start_time = 1.5e9, .open_fds = 9},
        ReloadFacts{.successes = 2, .failures = 1, .last_successful = false, .last_success_time = 1.7e9});
    const std::vector<std::string> faults = formatFaults(text);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults) << "\n" << text;
    // The escaped tunnel name reads back as the tunnel's label.
    EXPECT_NE(text.find("vextrolan_connections_active{tunnel=\"x\\\\y:3 -> \\\"q\\\"\\n:4\"} 2\n"), std::string::npos)
        << text;
    // One observation for each of the five latencies recorded above.
    EXPECT_NE(text.find("vextrolan_client_handshake_seconds_count{tunnel=\"a:1 -> b:2\"} 5\n"), std::string::npos);
    EXPECT_NE(text.find("vextrolan_build_info{version=\"1.1\",build=\"42\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("vextrolan_config_last_reload_successful 0\n"), std::string::npos);
}

}  // namespace
}  // namespace vextrolan
