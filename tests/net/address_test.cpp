#include "net/address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/loopback.h"

namespace dramlet::net {
namespace {

TEST(ParsePort, TakesDecimalDigitsUpTo65535) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> want;
  };
  const Case cases[] = {
      {"0", 0}, {"80", 80}, {"065535", 65535}, {"65535", 65535}, {"65536", {}}, {"99999999999", {}},
      {"", {}}, {"-1", {}}, {"+1", {}},        {"8o", {}},       {" 80", {}},   {"80 ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePort(c.text), c.want);
  }
}

TEST(JoinHostPort, BracketsIpv6Literals) {
  EXPECT_EQ(JoinHostPort("example.com", 80), "example.com:80");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 0), "127.0.0.1:0");
  EXPECT_EQ(JoinHostPort("::1", 65535), "[::1]:65535");
}

TEST(SplitHostPort, SplitsAtTheLastColonOutsideBrackets) {
  struct Case {
    std::string authority;
    std::string host;
    std::optional<std::string> port;
  };
  const Case cases[] = {
      {"example.com", "example.com", {}},
      {"example.com:8080", "example.com", "8080"},
      {"example.com:", "example.com", ""},
      {"[::1]", "::1", {}},
      {"[::1]:443", "::1", "443"},
      {"[::1]:", "::1", ""},
      {"[::1", "[:", "1"},
      {"a:b:9", "a:b", "9"},
      {"", "", {}},
      {":80", "", "80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    const HostPort got = SplitHostPort(c.authority);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port ? std::optional<std::string>(*got.port) : std::nullopt, c.port);
  }
}

TEST(ParseUrl, TakesAUrlApart) {
  struct Case {
    std::string text;
    std::string scheme;
    HostKind kind;
    std::string host;
    std::string decodedHost;
    std::optional<std::string> port;
    std::string authority;
    std::string target;
  };
  const Case cases[] = {
      {"ws://example.com",
       "ws",
       HostKind::kName,
       "example.com",
       "example.com",
       {},
       "example.com",
       "/"},
      {"WSS://Example.com:8443/a%20b?x=1#frag", "WSS", HostKind::kName, "Example.com",
       "Example.com", "8443", "Example.com:8443", "/a%20b?x=1"},
      {"http://[::1]:80/", "http", HostKind::kIpv6, "::1", "::1", "80", "[::1]:80", "/"},
      {"http://127.0.0.1:/p", "http", HostKind::kIpv4, "127.0.0.1", "127.0.0.1", "",
       "127.0.0.1:", "/p"},
      {"http://ex%41mple.com",
       "http",
       HostKind::kName,
       "ex%41mple.com",
       "exAmple.com",
       {},
       "ex%41mple.com",
       "/"},
      {"http://[v1.x]", "http", HostKind::kIpvFuture, "v1.x", "v1.x", {}, "[v1.x]", "/"},
      {"socks5://:1080", "socks5", HostKind::kName, "", "", "1080", ":1080", "/"},
      {"http://h:99999", "http", HostKind::kName, "h", "h", "99999", "h:99999", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Url> got = ParseUrl(c.text);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->hostKind, c.kind);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->decodedHost, c.decodedHost);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->authority, c.authority);
    EXPECT_EQ(got->target, c.target);
    EXPECT_TRUE(got->hasAuthority);
    EXPECT_FALSE(got->hasUserInfo);
  }
}

TEST(ParseUrl, KeepsUserInformationApartFromTheAuthority) {
  const Result<Url> got = ParseUrl("http://us%20er:p%40ss@proxy:3128");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->hasUserInfo);
  EXPECT_EQ(got->user, "us er");
  EXPECT_EQ(got->password, "p@ss");
  EXPECT_EQ(got->authority, "proxy:3128");
  EXPECT_EQ(got->host, "proxy");

  const Result<Url> bare = ParseUrl("mailto:someone");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->hasAuthority);
}

TEST(ParseUrl, FailsOnlyOnSyntax) {
  for (const std::string text : {"", "example.com:80 x", "://x", "http://[::1", "http://a b/"}) {
    SCOPED_TRACE(text);
    const Result<Url> got = ParseUrl(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "syntax error");
  }
}

TEST(AuthorityOf, ReadsAbsoluteAndRelativeReferences) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://user:secret@sim.example.com:8443/path?token=x", "sim.example.com:8443"},
      {"//127.0.0.1:9000", "127.0.0.1:9000"},
      {"ws://[::1]:9/", "[::1]:9"},
      {"relative/path", ""},
      {"", ""},
      {"http://a b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AuthorityOf(c.text), c.want);
  }
}

}  // namespace
}  // namespace dramlet::net

namespace dramlet::net {
namespace {

TEST(ParseAuthority, TakesHostsTheSetUpAllowsAndWordsWhatItRefuses) {
  struct Case {
    std::string in;
    std::string host;  // when accepted
    std::string port;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"api.example.com", "api.example.com", "", std::nullopt},
      {"h:8443", "h", "8443", std::nullopt},
      {"h:99999", "h", "99999", std::nullopt},
      {"[::1]:443", "::1", "443", std::nullopt},
      {"h_!$&'()*+,;=<>\"~", "h_!$&'()*+,;=<>\"~", "", std::nullopt},
      {"h\xC3\xA9", "h\xC3\xA9", "", std::nullopt},
      {"h:", "h", "", std::nullopt},
      {"a b", "", "", "invalid character \" \" in host name"},
      {"a/b", "", "", "invalid character \"/\" in host name"},
      {"a?b", "", "", "invalid character \"?\" in host name"},
      {"a#b", "", "", "invalid character \"#\" in host name"},
      {"u@h", "", "", "invalid character \"@\" in host name"},
      {"h%41", "", "", "invalid character \"%\" in host name"},
      {"localhost:-1", "", "", "invalid port \":-1\" after host"},
      {"h:80x", "", "", "invalid port \":80x\" after host"},
      {"[::1]x", "", "", "invalid port \"x\" after host"},
      {"[::1", "", "", "missing ']' in host"},
      {"h\x01", "", "", "invalid control character in URL"},
      {"", "", "", "missing host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<Authority> got = ParseAuthority(c.in);
    if (c.refusal) {
      EXPECT_EQ(got ? "(accepted)" : got.error().Text(), *c.refusal);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    }
  }
}

TEST(Loopback, OneRuleForNamesAndLiterals) {
  for (const char* host : {"localhost", "LocalHost", "sim.localhost", "a.b.LOCALHOST", "127.0.0.1",
                           "127.9.8.7", "::1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(IsLoopbackHost(host));
  }
  for (const char* host :
       {"localhost.example.com", "mylocalhost", "128.0.0.1", "::2", "[::1]", "", "example.com"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(IsLoopbackHost(host));
  }
  EXPECT_TRUE(IsLoopbackName("sim.localhost"));
  EXPECT_FALSE(IsLoopbackName("127.0.0.1"));
}

}  // namespace
}  // namespace dramlet::net
