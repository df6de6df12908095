// OpenSSL as the oracle of the certificate re-wrap: certificates made by `openssl req`, flattened the
// ways people paste them (one line, spaced, CRLF lines of another width), come back from the
// normaliser as PEM that `openssl x509` reads as the very same certificate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "core/templates/field_rules.h"

namespace obx::core::templates {
namespace {

struct Shell {
  int status = -1;
  std::string out;
};

Shell shell(const std::string& command) {
  Shell result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.out.append(buffer, n);
  result.status = ::pclose(pipe);
  return result;
}

std::string tempPath(const std::string& name) { return "/tmp/obx-pem-" + std::to_string(::getpid()) + "-" + name; }

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The base64 body of the PEM, on one line.
std::string bodyOf(const std::string& pem) {
  std::string body;
  std::size_t start = 0;
  while (start < pem.size()) {
    std::size_t end = pem.find('\n', start);
    if (end == std::string::npos) end = pem.size();
    const std::string line = pem.substr(start, end - start);
    if (line.rfind("-----", 0) != 0) body += line;
    start = end + 1;
  }
  return body;
}

TEST(PemOracle, OpenSslReadsEveryRewrappedCertificateAsTheOriginal) {
  const std::string keyArgs[] = {"-newkey rsa:2048", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-newkey ed25519"};
  for (const auto& key : keyArgs) {
    SCOPED_TRACE(key);
    const Shell made = shell("openssl req -x509 " + key + " -nodes -subj /CN=obx-oracle -days 2 -keyout /dev/null 2>/dev/null");
    ASSERT_EQ(made.status, 0);
    const std::string original = tempPath("original.pem");
    writeFile(original, made.out);
    const Shell expected = shell("openssl x509 -noout -fingerprint -sha256 -in " + original);
    ASSERT_EQ(expected.status, 0);

    const std::string body = bodyOf(made.out);
    ASSERT_GT(body.size(), 64u);
    std::string spaced, crlf = "-----BEGIN CERTIFICATE-----\r\n";
    for (std::size_t i = 0; i < body.size(); i += 10) spaced += body.substr(i, 10) + " ";
    for (std::size_t i = 0; i < body.size(); i += 76) crlf += body.substr(i, 76) + "\r\n";
    crlf += "-----END CERTIFICATE-----\r\n";
    for (const std::string& pasted : {body, "  " + spaced + "\n", crlf}) {
      const std::string wrapped = applyNormalizeOps({"pemCertificateWrap"}, pasted);
      const std::string file = tempPath("wrapped.pem");
      writeFile(file, wrapped + "\n");
      const Shell read = shell("openssl x509 -noout -fingerprint -sha256 -in " + file + " 2>&1");
      EXPECT_EQ(read.status, 0) << wrapped << "\n" << read.out;
      EXPECT_EQ(read.out, expected.out);
      std::remove(file.c_str());
    }
    std::remove(original.c_str());
  }
}

}  // namespace
}  // namespace obx::core::templates
