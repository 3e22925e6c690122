// The daily usage report and the exact compact JSON text it is sent as.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hrb {

struct Domain {
  std::string CreatedAt;
  std::string DomainName;
  std::string PhpVersion = "8.1";
  std::string Application;
};

struct User {
  std::string CreatedAt;
  std::string UserName;
  std::string FirstName;
  std::string LastName;
  std::string Email;
};

struct Server {
  std::string Uid;
  std::string Cloud;
  int64_t Cpu = 0;
  double Memory = 0;  // whole mebibytes
  int64_t Disk = 0;   // whole gibibytes
  std::string Architecture = "amd64";
};

struct Harborline {
  std::string Version;
  std::string Edition = "ce";
  std::vector<Domain> Domains;
  std::vector<User> Users;
};

struct Data {
  Server server;
  Harborline harborline;
};

// Compact JSON, members in field order, no white space, no final line feed.
// Texts escape the JSON specials and also <, > and & (as \u003c, \u003e,
// \u0026), U+2028/U+2029, and each byte that does not begin a valid UTF-8
// sequence as \ufffd, so any bytes from the panel make valid JSON.
std::string encodeReport(const Data& data);

// The form body "payload=<escaped json>": A-Z a-z 0-9 - _ . ~ as they are,
// blank as '+', every other byte %XX in upper case.
std::string encodeForm(const std::string& dataJson);

// Exposed for tests.
void appendJsonString(std::string& out, const std::string& text);

}  // namespace hrb
