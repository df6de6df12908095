/*
 * Checks normalizeLoginUrl twice over the same two tables: first against the results written in
 * them, then against what Node's URL class makes of each input. The second check writes the inputs
 * and a small script to a temporary directory, runs node on them through a pipe and compares the
 * JSON array it prints, entry by entry. It needs node on the path and fails, rather than skips,
 * without it.
 */
#include "core/assets/login_url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <unistd.h>

namespace obx::core::assets {
namespace {

// Plain pointers keep the tables simple constant arrays; EXPECT_EQ compares the returned
// std::string with expected by content.
struct UrlCase {
  const char* input;
  const char* expected;
};

// Parsed addresses: host and path as a browser reads them, minus "www." and the trailing slash.
const UrlCase kParsed[] = {
    {"https://Example.com/", "example.com"},
    {"example.com", "example.com"},
    {"http://www.example.com:8080/login/", "example.com/login"},
    {"https://user:pw@mail.example.com/a?b=c#d", "mail.example.com/a"},
    {"  HTTPS://WWW.Example.COM/Path/  ", "example.com/Path"},
    {"example.com/a/./b/../c", "example.com/a/c"},
    {"example.com\\a\\b", "example.com/a/b"},
    {"https://example.com/a b", "example.com/a%20b"},
    {"https://example.com/%7Efoo", "example.com/%7Efoo"},
    {"https://example.com/ä", "example.com/%C3%A4"},
    {"https://example.com//", "example.com/"},
    {"https://example.com/a//", "example.com/a/"},
    {"ftp://files.example.com/pub", "files.example.com/pub"},
    {"https://[::1]:8443/x", "[::1]/x"},
    {"https://www.wwwexample.com", "wwwexample.com"},
    {"https://example.com:0443/", "example.com"},
    {"foo://Host.Example/p/", "host.example/p"},
    {"https://exa\tmple.com/", "example.com"},
};

// Text that is no address: compared as itself, trimmed and lower-cased.
const UrlCase kUnparsed[] = {
    {"", ""},
    {"   ", ""},
    {"https://exa mple.com", "https://exa mple.com"},
    {"Not a URL at all", "not a url at all"},
    {"https://example.com:99999/", "https://example.com:99999/"},
    {"https://", "https://"},
    {"https://ex<ample.com", "https://ex<ample.com"},
};

// EXPECT goes on after a mismatch, so one run reports every wrong row, each with its input.
TEST(LoginUrl, ParsedAddressesKeepHostAndPathOnly) {
  for (const auto& c : kParsed) EXPECT_EQ(normalizeLoginUrl(c.input), c.expected) << c.input;
}

TEST(LoginUrl, TextThatIsNoAddressIsComparedAsItself) {
  for (const auto& c : kUnparsed) EXPECT_EQ(normalizeLoginUrl(c.input), c.expected) << c.input;
}

// Node's URL (the WHATWG reader the screens' browsers use) reads every table entry the same way.
TEST(LoginUrl, AgreesWithNodesUrl) {
  // The order matters: the script maps the array one to one, and its results are matched to the
  // inputs by index.
  nlohmann::json inputs = nlohmann::json::array();
  for (const auto& c : kParsed) inputs.push_back(c.input);
  for (const auto& c : kUnparsed) inputs.push_back(c.input);
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("obx-login-url-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "oracle.js";
  const auto data = dir / "inputs.json";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before node opens it.
  std::ofstream(data) << inputs.dump();
  std::ofstream(script) << R"(
const inputs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((raw) => {
  const trimmed = raw.trim();
  if (!trimmed) return '';
  try {
    const u = new URL(trimmed.includes('://') ? trimmed : 'https://' + trimmed);
    if (!u.hostname) throw new Error('no host');
    let host = u.hostname.toLowerCase();
    if (host.startsWith('www.')) host = host.slice(4);
    let path = u.pathname;
    if (path === '/') path = '';
    else if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
    return host + path;
  } catch { return trimmed.toLowerCase(); }
});
process.stdout.write(JSON.stringify(out));
)";
  const std::string command = "node " + script.string() + " " + data.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  // The output can arrive in pieces; the loop appends what each read gave and ends when a read
  // gives nothing.
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose waits for node to end, so the directory may be removed only after it; removing it
  // before the assertions below means a failed one leaves no files behind.
  const int status = ::pclose(pipe);
  std::filesystem::remove_all(dir);
  // Checked before the output is parsed: without node the output is empty and parsing it would
  // throw a less helpful error.
  ASSERT_EQ(status, 0) << "node must be installed to check the URL table";
  const auto expected = nlohmann::json::parse(output);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(normalizeLoginUrl(inputs[i].get<std::string>()), expected[i].get<std::string>()) << inputs[i];
  }
}

}  // namespace
}  // namespace obx::core::assets
