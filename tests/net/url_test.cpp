/*
 * Table tests for URL parsing and for resolving redirect targets against a base URL. Each row runs
 * under SCOPED_TRACE, so a failure names the input that caused it.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace velon::net {
namespace {

TEST(Url, ParsesWhatTheClientNeeds) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
    const char* hostHeader;
  };
  const Case cases[] = {
      {"https://relay.example.com/derp/probe", "https", "relay.example.com", 443, "/derp/probe", "relay.example.com"},
      {"HTTP://Example.COM", "http", "example.com", 80, "/", "example.com"},
      {"http://127.0.0.1:8080/a?b=c#frag", "http", "127.0.0.1", 8080, "/a?b=c", "127.0.0.1:8080"},
      {"http://[::1]:99/x", "http", "::1", 99, "/x", "[::1]:99"},
      {"https://host?q=1", "https", "host", 443, "/?q=1", "host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parseUrl(c.text);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->hostHeader(), c.hostHeader);
  }
}

TEST(Url, RefusesWhatItCannotServe) {
  for (const char* text : {"ftp://host/", "host/path", "http://", "http://:80/", "http://user@host/",
                           "http://host:0/", "http://host:65536/", "http://host:12ab/", "http://[::1/", "http://[2D0]/", "http://[1.2.3.4]/", "http://[:]/",
                           "http://ho st/", "http://host/a b", "http://host:/",
                           "/login?next=https://x/", "1http://host/", "http:host/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseUrl(text));
  }
}

TEST(Url, ResolvesRedirectLocations) {
  auto base = parseUrl("https://a.example:8443/dir/page?x=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* expected;
  };
  // "other" replaces the last segment, so /dir/page?x=1 becomes /dir/other without the old query,
  // while "?y=2" keeps the path. "//b.example/p" takes over only the scheme, not port 8443. A bare
  // fragment leaves the base as it was, query included.
  const Case cases[] = {
      {"/root", "https://a.example:8443/root"},
      {"other", "https://a.example:8443/dir/other"},
      {"?y=2", "https://a.example:8443/dir/page?y=2"},
      {"//b.example/p", "https://b.example/p"},
      {"http://c.example/q", "http://c.example/q"},
      {"HTTPS://C.example/q", "https://c.example/q"},
      // A "://" in the query or a later segment does not make a relative reference absolute.
      {"/login?next=https://x/", "https://a.example:8443/login?next=https://x/"},
      {"go?to=http://x", "https://a.example:8443/dir/go?to=http://x"},
      {"?back=http://x", "https://a.example:8443/dir/page?back=http://x"},
      {"sub/http://x", "https://a.example:8443/dir/sub/http://x"},
      {"#top://x", "https://a.example:8443/dir/page?x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto url = resolveReference(*base, c.reference);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->text(), c.expected);
  }
}

}  // namespace
}  // namespace velon::net
