/*
 * Checks the embedder's steps one at a time: script extraction against a table of small pages, CSP
 * hashes against fixed strings, Brotli output by decoding it again, and folder reading against a
 * small tree built on disk. The first three work on strings in memory; the last creates and
 * removes its own temporary folder.
 */
#include "web_embedder.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

namespace obx::tools {
namespace {

// `size` must be at least the original length, since decoding fails when the buffer is too small;
// `written` then trims the result to what was decoded.
std::string brotliDecompress(const std::string& stream, std::size_t size) {
  std::string out(size, '\0');
  std::size_t written = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()), &written,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(written);
  return out;
}

TEST(InlineScripts, FindsTheTextOfScriptsWithoutSrc) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"plain", "<p><script>a()</script></p>", {"a()"}},
      {"two in order", "<script>one</script>x<script type=module>two</script>", {"one", "two"}},
      {"src skipped", "<script src=\"/a.js\"></script><script>b</script>", {"b"}},
      {"unquoted src", "<script async src=/a.js></script>", {}},
      {"upper case tags", "<SCRIPT>c</SCRIPT >", {"c"}},
      {"attribute holding >", "<script data-x=\"a>b\">d</script>", {"d"}},
      {"src text in a value", "<script data-x='src'>e</script>", {"e"}},
      {"comment skipped", "<!-- <script>no</script> --><script>f</script>", {"f"}},
      {"not a script tag", "<scripts>x</scripts><noscript>y</noscript>", {}},
      {"closing tag name must end", "<script>g</scripts></script>", {"g</scripts>"}},
      {"empty script", "<script></script>", {""}},
      {"line breaks normalised", "<script>\r\nh\ri\n</script>", {"\nh\ni\n"}},
      {"unterminated", "<script>x", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inlineScripts(c.html), c.expected) << c.name;
  }
}

TEST(CspSha256, MatchesKnownDigests) {
  EXPECT_EQ(cspSha256(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(cspSha256("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // 8 characters of `'sha256-`, 44 of Base64 for the 32-byte digest and the closing quote make 53.
  EXPECT_EQ(cspSha256("x").size(), 53u);
}

TEST(BrotliCompress, RoundTripsWithA22BitWindow) {
  // The fixed seed gives the same noise on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  std::string noise(70000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  for (const std::string& input : {std::string(), std::string("a"), std::string(100000, 'z'), noise}) {
    std::string stream = brotliCompress(input);
    ASSERT_FALSE(stream.empty());
    // The stream header's window field: a set first bit, then 22 - 17 in the next three bits. An empty
    // input is the one-byte empty stream, which has no window to speak of.
    if (!input.empty()) {
      // 0x0B is 1011 in binary: the lowest bit is set and the three above it hold 101, which is 5.
      EXPECT_EQ(static_cast<unsigned char>(stream[0]) & 0x0F, 0x0B) << input.size();
    }
    EXPECT_EQ(brotliDecompress(stream, input.size()), input);
  }
}

TEST(ReadWebOutput, ListsFilesByUrlPathInOrder) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("obx-embed-web-test-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "_app" / "immutable");
  std::ofstream(root / "index.html") << "<html></html>";
  std::ofstream(root / "_app" / "immutable" / "start.js") << "x";
  std::ofstream(root / "robots.txt") << "User-agent: *\n";
  auto files = readWebOutput(root);
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // folder behind. The last check also relies on the folder being gone.
  fs::remove_all(root);
  ASSERT_EQ(files.size(), 3u);
  // "_" (0x5F) sorts before "i" (0x69), so the nested script comes first.
  EXPECT_EQ(files[0].path, "/_app/immutable/start.js");
  EXPECT_EQ(files[0].bytes, "x");
  EXPECT_EQ(files[1].path, "/index.html");
  EXPECT_EQ(files[2].path, "/robots.txt");
  EXPECT_THROW(readWebOutput(root), std::runtime_error);
}

}  // namespace
}  // namespace obx::tools
