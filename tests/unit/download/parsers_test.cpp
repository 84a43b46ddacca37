// The pure pieces of the service: addresses, requests, answer headers and file names.
#include <gtest/gtest.h>

#include <set>

#include "../../status_assert.h"
#include "download/http.h"
#include "download/naming.h"
#include "download/url.h"
#include "platform/file_names.h"

namespace zr::download {
namespace {

// Rows pair an address with its parsed parts. Schemes match in any case and mmst counts as mms; a
// missing port becomes the scheme's default, while the host keeps its case. IPv6 brackets are
// taken off the host, and a blank in the target stays as it is, since encoding happens when the
// request is built.
TEST(Url, AcceptsTheKnownSchemesWithTheirPorts) {
    struct Case {
        const char* text;
        Scheme scheme;
        std::uint16_t port;
        const char* host;
        const char* target;
    };
    const Case cases[] = {
        {"http://h.example/soft/a.zip", Scheme::kHttp, 80, "h.example", "/soft/a.zip"},
        {"HTTP://H.example:8080/A?b=C", Scheme::kHttp, 8080, "H.example", "/A?b=C"},
        {"ftp://f/x", Scheme::kFtp, 21, "f", "/x"},
        {"mms://m/x", Scheme::kMms, 1755, "m", "/x"},
        {"MMST://m/x", Scheme::kMms, 1755, "m", "/x"},
        {"rtsp://r/x", Scheme::kRtsp, 554, "r", "/x"},
        {"http://127.0.0.1:1/", Scheme::kHttp, 1, "127.0.0.1", "/"},
        {"http://[::1]:81/a b", Scheme::kHttp, 81, "::1", "/a b"},
        {"https://h.example/soft/a.zip", Scheme::kHttps, 443, "h.example", "/soft/a.zip"},
        {"HTTPS://h.example:8443/a", Scheme::kHttps, 8443, "h.example", "/a"},
        {"https://[::1]/a", Scheme::kHttps, 443, "::1", "/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = parse_url(c.text);
        // ASSERT, because the lines below dereference the result. It ends the whole test, so later
        // rows don't run after a failed parse.
        ASSERT_TRUE(url);
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->target, c.target);
    }
    // host_part keeps the port as written, ready for a Host line, while host holds the name alone.
    EXPECT_EQ(parse_url("http://h:8080/x")->host_part, "h:8080");
}

TEST(Url, RefusesWhatItCannotFetch) {
    for (const char* text :
         {"gopher://h/a", "https://h", "https:///a", "http://h", "http:///a", "http//h/a", "h/a",
          "", "http://h:0/a", "http://h:65536/a", "http://h:/a", "http://h:8x/a", "http://h o/a",
          "http://h\t/a", "http://a@b/c", "http://[::1/a"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_url(text));
    }
    // The length limit from both sides: a slash and 1022 letters make a target of 1023 bytes,
    // which passes, and one letter more is refused.
    EXPECT_FALSE(parse_url("http://h/" + std::string(1023, 'a')));
    EXPECT_TRUE(parse_url("http://h/" + std::string(1022, 'a')));
    EXPECT_FALSE(parse_url(std::string("http://h/a\0b", 12)));
}

TEST(Request, PlainRequestHasTheLinesInOrder) {
    Request r;
    r.host_part = "h.example:81";
    r.target = "/soft/a b.zip";
    r.referer = "http://h.example:81/soft";
    EXPECT_EQ(build_request(r),
              "GET /soft/a%20b.zip HTTP/1.1\r\n"
              "Host: h.example:81\r\n"
              "Accept: */*\r\n"
              "Referer: http://h.example:81/soft\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
              "Pragma: no-cache\r\n"
              "Cache-Control: no-cache\r\n"
              "Connection: close\r\n\r\n");
    r.cookie = "sid=1";
    EXPECT_NE(build_request(r).find("Windows 98)\r\nCookie: sid=1\r\nPragma"), std::string::npos);
    r.range = ByteRange::from(12345);  // a continuation carries the range and no cookie
    std::string c = build_request(r);
    EXPECT_NE(c.find("Windows 98)\r\nRange: bytes=12345-\r\nPragma"), std::string::npos);
    EXPECT_EQ(c.find("Cookie"), std::string::npos);
    EXPECT_EQ(c.find("If-Range"), std::string::npos);
    // With the version it continues, right after the range.
    r.if_range = "\"5f3a-1b\"";
    c = build_request(r);
    EXPECT_NE(c.find("Windows 98)\r\nRange: bytes=12345-\r\nIf-Range: \"5f3a-1b\"\r\nPragma"),
              std::string::npos)
        << c;
}

TEST(Request, RangesInEachForm) {
    EXPECT_EQ(range_value(ByteRange::from(0)), "bytes=0-");
    EXPECT_EQ(range_value(ByteRange::from(7)), "bytes=7-");
    EXPECT_EQ(range_value(ByteRange::between(100, 199)), "bytes=100-199");
    EXPECT_EQ(range_value(ByteRange::tail(65536)), "bytes=-65536");
}

TEST(Request, ProxyRequestAsksForTheWholeAddress) {
    Request r;
    r.via_proxy = true;
    r.host_part = "h";
    r.full_url = "http://h/a b";
    EXPECT_EQ(build_request(r),
              "GET http://h/a%20b HTTP/1.1\r\nHost: h\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
              "Proxy-Connection: Keep-Alive\r\n\r\n\r\n");
    // A redirect's cookie and a continuation's range go through the proxy as well.
    r.cookie = "sid=1";
    EXPECT_NE(build_request(r).find("Windows 98)\r\nCookie: sid=1\r\nProxy-Connection"),
              std::string::npos);
    r.range = ByteRange::from(7);
    r.if_range = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::string c = build_request(r);
    EXPECT_NE(c.find("Windows 98)\r\nRange: bytes=7-\r\nIf-Range: Sun, 06 Nov 1994 08:49:37 "
                     "GMT\r\nProxy-Connection"),
              std::string::npos)
        << c;
    EXPECT_EQ(c.find("Cookie"), std::string::npos);
    EXPECT_EQ(c.find("Referer"), std::string::npos);
}

// A tunnel through a proxy for https: the authority always with its port, on the request line
// and the Host line.
TEST(Request, ConnectAsksTheProxyForATunnel) {
    // The port is written even when it is the default 443. An IPv6 host gets back the brackets
    // that parse_url takes off; without them its own colons would run into the one before the
    // port.
    EXPECT_EQ(authority("h.example", 443), "h.example:443");
    EXPECT_EQ(authority("::1", 8443), "[::1]:8443");
    EXPECT_EQ(build_connect("h.example:443"),
              "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n\r\n");
    EXPECT_EQ(build_connect("[::1]:8443"),
              "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n\r\n");
}

// A cookie goes only to the host that set it (whatever the case of its name, on any port), and
// one set over https never in plain text; one set in plain text goes out over both.
TEST(Request, CookiesKeepToTheirHostAndScheme) {
    struct Case {
        const char* name;
        std::vector<Cookie> set;
        const char* host;
        bool request_over_tls;
        const char* sent;  // nullptr: no Cookie line
    };
    const Case cases[] = {
        {"plain to plain", {{"sid=1", "h", false}}, "h", false, "sid=1"},
        {"plain to tls", {{"sid=1", "h", false}}, "h", true, "sid=1"},
        {"tls to tls", {{"sid=1", "h", true}}, "h", true, "sid=1"},
        {"tls to plain", {{"sid=1", "h", true}}, "h", false, nullptr},
        {"another host", {{"sid=1", "a.example", false}}, "b.example", false, nullptr},
        {"a host below", {{"sid=1", "example.com", false}}, "cdn.example.com", false, nullptr},
        {"the host in capitals", {{"sid=1", "CDN.example", false}}, "cdn.example", false, "sid=1"},
        {"each host its own",
         {{"a=1", "a.example", false}, {"b=2", "b.example", false}},
         "b.example",
         false,
         "b=2"},
        {"the newest of a host", {{"a=1", "h", false}, {"a=2", "h", false}}, "h", false, "a=2"},
        {"a newer one over tls", {{"a=1", "h", false}, {"a=2", "h", true}}, "h", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Cookie> cookies;
        for (const Cookie& cookie : c.set) {
            keep_cookie(cookies, cookie);
        }
        Request r;
        r.host_part = c.host;
        r.target = "/a";
        r.cookie = cookie_for(cookies, c.host, c.request_over_tls);
        const std::string bytes = build_request(r);
        if (c.sent != nullptr) {
            EXPECT_NE(bytes.find("Cookie: " + std::string(c.sent) + "\r\n"), std::string::npos)
                << bytes;
        } else {
            EXPECT_EQ(bytes.find("Cookie"), std::string::npos) << bytes;
        }
    }
    std::vector<Cookie> cookies;
    keep_cookie(cookies, {"a=1", "h", false});
    keep_cookie(cookies, {"a=2", "H", false});
    EXPECT_EQ(cookies.size(), 1u);
}

TEST(Request, ControlBytesInTheTargetCannotStartANewLine) {
    // Blank, tab (0x09) and DEL (0x7f) become percent codes with upper case digits, while the
    // slash and the letters pass unchanged.
    EXPECT_EQ(encode_target("/a b\tc\x7f"), "/a%20b%09c%7F");
}

TEST(HeaderEnd, FindsTheEmptyLineWithinTheLimit) {
    std::size_t end = 0;
    const std::string h = "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody";
    EXPECT_EQ(find_header_end(h, end), HeaderScan::kComplete);
    // end is the header's length with its empty line, and so the offset of the first body byte.
    // The four bytes of "body" are what remains after it.
    EXPECT_EQ(end, h.size() - 4);
    // Bare line feeds end lines too: 15 characters and two of them put the body at offset 17.
    EXPECT_EQ(find_header_end(std::string_view("HTTP/1.1 200 OK\n\nx"), end),
              HeaderScan::kComplete);
    EXPECT_EQ(end, 17u);
    EXPECT_EQ(find_header_end(std::string_view("HTTP/1.1 200 OK\r\n"), end),
              HeaderScan::kIncomplete);
    // Exactly at the limit still counts; one byte more does not.
    std::string at_limit = "HTTP/1.1 200 OK\r\nX: ";
    // The text so far is 20 bytes and the ending takes 4, so the filler brings the total to
    // kMaxHeader exactly.
    at_limit += std::string(kMaxHeader - at_limit.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(at_limit.size(), kMaxHeader);
    EXPECT_EQ(find_header_end(at_limit + "body", end), HeaderScan::kComplete);
    // substr(20) drops the old 20-byte start and the new one has 21 bytes, which makes the header
    // one byte longer than kMaxHeader.
    const std::string over = "HTTP/1.1 200 OK\r\nX: a" + at_limit.substr(20);
    EXPECT_EQ(find_header_end(over, end), HeaderScan::kTooLong);
    // Fed in pieces, the answer is the same once the empty line is in.
    for (std::size_t n = 0; n <= h.size(); ++n) {
        const HeaderScan scan = find_header_end(std::string_view(h).substr(0, n), end);
        EXPECT_EQ(scan, n >= h.size() - 4 ? HeaderScan::kComplete : HeaderScan::kIncomplete) << n;
    }
}

TEST(Response, ReadsStatusAndFieldsInAnyCase) {
    Response r;
    ASSERT_TRUE(
        is_ok(parse_response("HTTP/1.0 200 OK\r\ncontent-length:42\r\n"
                             "LOCATION:  /x \r\nset-cookie: sid=7; Path=/\r\n"
                             "Content-Disposition: attachment; filename=\"a;b.zip\"\r\n"
                             "Content-Range: bytes 10-41/42\r\n\r\n",
                             r)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_length, 42);
    EXPECT_EQ(r.location, "/x");
    EXPECT_EQ(r.cookie, "sid=7");
    EXPECT_EQ(r.disposition_name, "a;b.zip");
    ASSERT_TRUE(r.content_range);
    EXPECT_EQ(r.content_range->first, 10);
    EXPECT_EQ(r.content_range->total, 42);
    ASSERT_TRUE(is_ok(parse_response("HTTP/1.1 404 Not Found\nContent-length: 3\n\n", r)));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.content_length, 3);
    ASSERT_TRUE(
        is_ok(parse_response("HTTP/1.1 302\r\nContent-Disposition: inline; FileName=b.zip\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n",
                             r)));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.disposition_name, "b.zip");
    EXPECT_TRUE(r.other_transfer_coding);
    EXPECT_FALSE(r.content_length);
}

// A range of the file, a range of a file of unknown size, and the answer to a range that the
// file does not have, which gives only the size.
TEST(Response, ContentRangeInEachForm) {
    struct Case {
        const char* value;
        std::int64_t first;
        std::int64_t last;
        std::int64_t total;
    };
    const Case cases[] = {
        {"bytes 0-9/10", 0, 9, 10},
        {"bytes 10-41/*", 10, 41, -1},
        {"bytes */10", -1, -1, 10},
        {"BYTES  */0", -1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Response r;
        ASSERT_TRUE(is_ok(
            parse_response(std::string("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: ") +
                               c.value + "\r\n\r\n",
                           r)));
        ASSERT_TRUE(r.content_range);
        EXPECT_EQ(r.content_range->first, c.first);
        EXPECT_EQ(r.content_range->last, c.last);
        EXPECT_EQ(r.content_range->total, c.total);
    }
    for (const char* value : {"bytes */", "bytes */*", "bytes */-1", "bytes *-9/10", "bytes 0-9",
                              "bytes 0-9/9", "bytes 5-4/9"}) {
        SCOPED_TRACE(value);
        Response r;
        EXPECT_FALSE(
            parse_response(
                std::string("HTTP/1.1 206 Partial\r\nContent-Range: ") + value + "\r\n\r\n", r)
                .ok());
    }
}

TEST(Response, CookiesWithControlBytesAreNotKept) {
    struct Case {
        const char* name;
        std::string fields;
        std::optional<std::string> cookie;
    };
    const Case cases[] = {
        {"plain", "Set-Cookie: sid=7; Path=/\r\n", "sid=7"},
        {"bare CR", "Set-Cookie: a=b\rX-Injected: yes\r\n", std::nullopt},
        {"CR at the end", "Set-Cookie: a=b\r\r\n", std::nullopt},
        {"control byte in the name", "Set-Cookie: a\x1f=b\r\n", std::nullopt},
        {"tab inside", "Set-Cookie: a=b\tc\r\n", std::nullopt},
        {"DEL", "Set-Cookie: a=\x7f\r\n", std::nullopt},
        {"only the attributes have them", "Set-Cookie: a=b;\x01\r\r\n", "a=b"},
        {"the next plain one is taken", "Set-Cookie: a=\x01\r\nSet-Cookie: c=d\r\n", "c=d"},
        {"bytes above 0x7f stay", "Set-Cookie: n=\xe8\xa7\x86\r\n", "n=\xe8\xa7\x86"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response r;
        ASSERT_TRUE(is_ok(parse_response("HTTP/1.1 302 Found\r\n" + c.fields + "\r\n", r)));
        EXPECT_EQ(r.cookie, c.cookie);
    }
    EXPECT_TRUE(plain_text("sid=42; a b~"));
    for (const char* text : {"a\rb", "a\nb", "a\tb", "\x7f", "\x01"}) {
        EXPECT_FALSE(plain_text(text)) << text;
    }
}

TEST(Response, RefusesMalformedHeaders) {
    const char* bad[] = {
        "",                                                                   // empty
        "HTTP/2 200 OK\r\n\r\n",                                              // other version
        "ICY 200 OK\r\n\r\n",                                                 // not HTTP
        "HTTP/1.1 20 OK\r\n\r\n",                                             // short status
        "HTTP/1.1 2000 OK\r\n\r\n",                                           // long status
        "HTTP/1.1 2x0 OK\r\n\r\n",                                            // letters in status
        "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",                      // negative length
        "HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n",                     // not decimal
        "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",                         // empty length
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",    // overflow
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",  // conflict
        "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\n",                      // blank before colon
        "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",                           // not a field
        "HTTP/1.1 206 OK\r\nContent-Range: bytes 5-4/9\r\n\r\n",              // backwards range
        "HTTP/1.1 206 OK\r\nContent-Range: items 0-4/9\r\n\r\n",              // other unit
    };
    for (const char* h : bad) {
        SCOPED_TRACE(h);
        Response r;
        EXPECT_FALSE(parse_response(h, r).ok());
    }
}

// The fields that go out again (If-Range) or decide a wait are kept as sent, the first of
// each; one with a control byte is left out, as a cookie is.
TEST(Response, KeepsTheVersionDateAndRetryAfterAsSent) {
    Response r;
    ASSERT_TRUE(
        is_ok(parse_response("HTTP/1.1 503 Busy\r\netag: \"v1\"\r\nETag: \"v2\"\r\n"
                             "Last-Modified:  Sun, 06 Nov 1994 08:49:37 GMT \r\n"
                             "Date: Sun, 06 Nov 1994 08:50:00 GMT\r\nRetry-After: 120\r\n\r\n",
                             r)));
    EXPECT_EQ(r.etag, "\"v1\"");
    EXPECT_EQ(r.last_modified, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(r.date, "Sun, 06 Nov 1994 08:50:00 GMT");
    EXPECT_EQ(r.retry_after, "120");
    ASSERT_TRUE(
        is_ok(parse_response("HTTP/1.1 200 OK\r\nETag: \"a\rIf-Range: x\"\r\n"
                             "Retry-After: 1\x01\r\nETag: \"b\"\r\n\r\n",
                             r)));
    EXPECT_EQ(r.etag, "\"b\"");
    EXPECT_FALSE(r.retry_after);
}

// A continuation rests on a strong ETag, else on Last-Modified; a weak or malformed tag and a
// date we can't read are no validator at all.
TEST(Response, TheValidatorIsAStrongTagElseTheDate) {
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    struct Case {
        const char* name;
        std::optional<std::string> etag;
        std::optional<std::string> last_modified;
        std::optional<std::string> validator;
    };
    const Case cases[] = {
        {"strong tag", "\"5f3a-1b\"", date, "\"5f3a-1b\""},
        {"empty tag", "\"\"", std::nullopt, "\"\""},
        {"weak tag", "W/\"5f3a\"", date, date},
        {"weak tag alone", "W/\"5f3a\"", std::nullopt, std::nullopt},
        {"unquoted tag", "5f3a", date, date},
        {"quote inside", "\"a\"b\"", date, date},
        {"one quote", "\"", std::nullopt, std::nullopt},
        {"date alone", std::nullopt, date, date},
        {"date unreadable", std::nullopt, "yesterday", std::nullopt},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response r;
        r.etag = c.etag;
        r.last_modified = c.last_modified;
        EXPECT_EQ(validator_of(r), c.validator);
    }
}

TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
    constexpr std::int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        const char* text;
        std::optional<std::int64_t> seconds;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
        {"Sun Nov  6 08:49:37 1994", k1994},
        {" Sun, 06 Nov 1994 08:49:37 GMT ", k1994},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2028 23:59:60 GMT", 1835481599 + 1},
        {"Wednesday, 01-Jan-25 00:00:00 GMT", 1735689600},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Noe 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
        {"Sun Nov 06 08:49:37 1994", k1994},
        {"Sun Nov  6 08:49:37 94", std::nullopt},
        {"120", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_http_date(c.text), c.seconds);
    }
    // Fed in pieces, no prefix of a date is one.
    const std::string whole = "Sun, 06 Nov 1994 08:49:37 GMT";
    for (std::size_t n = 0; n < whole.size(); ++n) {
        EXPECT_FALSE(parse_http_date(whole.substr(0, n))) << n;
    }
}

// Seconds, or a date measured from the answer's own Date (our clock only without one); a date
// gone by asks for no wait. The clamp is the policy's, not the parser's.
TEST(Response, RetryAfterInBothForms) {
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    constexpr std::int64_t kNow = 784111777;
    struct Case {
        const char* name;
        std::optional<std::string> retry_after;
        std::optional<std::string> answer_date;
        std::optional<std::int64_t> ms;
    };
    const Case cases[] = {
        {"seconds", "120", std::nullopt, 120000},
        {"no wait", "0", std::nullopt, 0},
        {"seconds beyond reason", "999999999999999999", std::nullopt, 1'000'000'000'000},
        {"a date from the answer's Date", "Sun, 06 Nov 1994 08:51:37 GMT", date, 120000},
        {"a date from our clock", "Sun, 06 Nov 1994 08:50:37 GMT", std::nullopt, 60000},
        {"an unreadable Date: our clock", "Sun, 06 Nov 1994 08:50:37 GMT", "soon", 60000},
        {"a date gone by", "Sun, 06 Nov 1994 08:00:00 GMT", date, 0},
        {"RFC 850 form", "Sunday, 06-Nov-94 08:49:47 GMT", date, 10000},
        {"negative", "-5", std::nullopt, std::nullopt},
        {"fraction", "1.5", std::nullopt, std::nullopt},
        {"words", "later", std::nullopt, std::nullopt},
        {"none", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response r;
        r.retry_after = c.retry_after;
        r.date = c.answer_date;
        EXPECT_EQ(retry_after_ms(r, kNow), c.ms);
    }
}

// What the run log shows of an address: never a password, a token in the query, a fragment.
TEST(Url, AddressesForTheLogLoseUserInformationAndQuery) {
    struct Case {
        const char* address;
        const char* logged;
    };
    const Case cases[] = {
        {"http://h.example/soft/zrvideo.zip", "http://h.example/soft/zrvideo.zip"},
        {"https://cdn.example/p/zrvideo.zip?X-Sig=s3cr3t&exp=1",
         "https://cdn.example/p/zrvideo.zip?\xE2\x80\xA6"},
        {"http://user:pa55@h.example:81/a.zip", "http://h.example:81/a.zip"},
        {"HTTPS://u@h/a?b#c", "HTTPS://h/a?\xE2\x80\xA6"},
        {"http://h/a#frag?x", "http://h/a"},
        {"//u:p@h/a?t=1", "//h/a?\xE2\x80\xA6"},
        {"http://h/mail@here/a.zip", "http://h/mail@here/a.zip"},
        {"http://a@b@h/x", "http://h/x"},
        {"b.zip?token=1", "b.zip?\xE2\x80\xA6"},
        {"/soft/a.zip?", "/soft/a.zip?\xE2\x80\xA6"},
        {"?v=2", "?\xE2\x80\xA6"},
        {"/soft/a.zip", "/soft/a.zip"},
        {"ftp://u:p@h/x", "ftp://h/x"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(address_for_log(c.address), c.logged);
    }
}

// A redirect's location from an address in use: what the next request asks for, at which port,
// and its referer (a location of the same scheme without a port keeps the port in use); a
// refused location changes nothing and names itself without its secrets.
TEST(Url, LocationsLeadWhereTheRulesSay) {
    struct Case {
        const char* from;
        const char* location;
        const char* to;  // nullptr: refused
        std::uint16_t port;
        const char* referer;
    };
    const Case cases[] = {
        {"http://h:81/soft/a.zip", "b.zip", "http://h:81/soft/b.zip", 81, "r"},
        {"http://h:81/soft/a.zip?x=1", "b.zip#f", "http://h:81/soft/b.zip", 81, "r"},
        {"http://h:81/soft/a.zip?x=/1", "?v=2", "http://h:81/soft/a.zip?v=2", 81, "r"},
        {"http://h:81/soft/a.zip", "/root/c.zip", "http://h:81/root/c.zip", 81, "r"},
        {"http://h:81/soft/a.zip", "http://o/d/c.zip", "http://o/d/c.zip", 81, "http://o/d"},
        {"http://h:81/soft/a.zip", "http://o:82", "http://o:82/", 82, "http://o:82"},
        {"http://h:81/soft/a.zip", "https://o/c.zip", "https://o/c.zip", 443, "https://o"},
        {"https://h:8443/a.zip", "//o/c.zip", "https://o/c.zip", 8443, "https://o"},
        {"https://h:8443/a.zip", "https://o:9443/c.zip", "https://o:9443/c.zip", 9443,
         "https://o:9443"},
        {"https://h:8443/a.zip", "http://o/c.zip", nullptr, 0, nullptr},
        {"http://h/a.zip", "ftp://o/c.zip", nullptr, 0, nullptr},
        {"http://h/a.zip", "http://u:p@o/c.zip", nullptr, 0, nullptr},
        {"http://h/a.zip", "#frag", nullptr, 0, nullptr},
        {"http://h/a.zip", "b\r.zip", nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " + " + c.location);
        auto url = parse_url(c.from);
        ASSERT_TRUE(url);
        const Url before = *url;
        std::string referer = "r";
        const Status followed = follow_location(*url, referer, c.location);
        if (c.to == nullptr) {
            EXPECT_FALSE(followed.ok());
            EXPECT_EQ(full_url(*url), full_url(before));
            EXPECT_EQ(url->port, before.port);
            EXPECT_EQ(referer, "r");
            EXPECT_EQ(followed.message().find("u:p"), std::string::npos) << followed.message();
            continue;
        }
        ASSERT_TRUE(followed.ok()) << followed.message();
        EXPECT_EQ(full_url(*url), c.to);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(referer, c.referer);
    }
    auto url = parse_url("http://h/a.zip");
    std::string referer;
    EXPECT_FALSE(follow_location(*url, referer, "/" + std::string(1023, 'a')).ok());
}

TEST(Naming, FolderTargetsTakeASafeNameFromTheAnswer) {
    // The last character alone decides, and either kind of slash counts. The paths needn't exist.
    EXPECT_TRUE(names_folder("C:\\dir\\"));
    EXPECT_TRUE(names_folder("/tmp/dir/"));
    EXPECT_FALSE(names_folder("C:\\dir\\a.zip"));
    EXPECT_EQ(remote_file_name(std::string("pkg.zip"), "/soft/a.zip"), "pkg.zip");
    // The query goes before the last slash is looked for; otherwise "?x=/y" would give the name
    // "y".
    EXPECT_EQ(remote_file_name(std::nullopt, "/soft/a.zip?x=/y"), "a.zip");
    // An unsuitable name is given up as a whole, not trimmed to its last part: "..\\..\\evil.exe"
    // yields "a.zip" from the address, not "evil.exe". The list has separators of both kinds, a
    // drive prefix, a wildcard, a control byte, and a final dot, which Windows would strip.
    for (const char* evil : {"..\\..\\evil.exe", "../evil", "C:evil", "a/b", "..", "", "a\x01",
                             "con?.zip", "trailing."}) {
        SCOPED_TRACE(evil);
        EXPECT_EQ(remote_file_name(std::string(evil), "/soft/a.zip"), "a.zip");
    }
    // A target ending in a slash has no last part to use. The name taken from the address passes
    // the same checks, so ".." leaves no name at all.
    EXPECT_FALSE(remote_file_name(std::nullopt, "/soft/"));
    EXPECT_FALSE(remote_file_name(std::string("../x"), "/soft/.."));
}

// A device name would send the download to a device, not into the folder; the package's entry
// names follow the same rule.
TEST(Naming, DeviceNamesAreNoFileNames) {
    for (const char* device : {"CON", "nul", "Aux.zip", "COM1", "lpt9.tar.gz", "PRN .zip",
                               "CONOUT$", "com\xc2\xb9.zip"}) {
        SCOPED_TRACE(device);
        EXPECT_FALSE(safe_file_name(device));
        EXPECT_EQ(remote_file_name(std::string(device), "/soft/a.zip"), "a.zip");
        EXPECT_EQ(remote_file_name(std::nullopt, std::string("/soft/") + device), std::nullopt);
    }
    for (const char* name :
         {"CONSOLE.zip", "com10.zip", "LPT0", "nul_.zip", "a.con", "zrvideo.zip"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(safe_file_name(name));
        EXPECT_EQ(remote_file_name(std::nullopt, std::string("/soft/") + name), name);
    }
}

// What widening the path gives on Windows: one unit per character, two beyond U+FFFF, one for
// each byte that no well-formed sequence accounts for.
TEST(Naming, PathsAreMeasuredInUtf16Units) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t units;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", 0, true},
        {"ASCII", "C:\\a b\\zrvideo.zip", 18, true},
        {"Chinese", "视频助手", 4, true},
        {"two bytes", "\xc3\xa9", 1, true},
        {"beyond U+FFFF", "\xf0\x9f\x98\x80", 2, true},
        {"largest", "\xf4\x8f\xbf\xbf", 2, true},
        {"stray continuation", "\x80", 1, false},
        {"cut short", "a\xe8\xa7", 3, false},
        {"overlong", "\xc0\xaf", 2, false},
        {"overlong three", "\xe0\x80\xaf", 3, false},
        {"surrogate", "\xed\xa0\x80", 3, false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", 4, false},
        {"no such lead", "\xf5\xff", 2, false},
        {"GBK", "\xb8\xfc\xd0\xc2.zip", 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(path_units(c.text), c.units);
        EXPECT_EQ(platform::valid_utf8(c.text), c.valid);
    }
    std::string path;
    for (int i = 0; i < 259; ++i) {
        path += "视";
    }
    EXPECT_TRUE(path_fits(path));  // 777 bytes, 259 units
    EXPECT_FALSE(path_fits(path + "a"));
    EXPECT_FALSE(path_fits(std::string(260, 'a')));
    EXPECT_TRUE(path_fits(std::string(259, 'a')));
}

TEST(Naming, NamesFromTheAnswerAreWellFormedUtf8) {
    EXPECT_EQ(remote_file_name(std::string("更新包.zip"), "/soft/a.zip"), "更新包.zip");
    // These bytes are not well-formed UTF-8, so the name from the address takes over. In the next
    // case the address has such bytes too, and no name is left.
    EXPECT_EQ(remote_file_name(std::string("\xb8\xfc\xd0\xc2.zip"), "/soft/a.zip"), "a.zip");
    EXPECT_EQ(remote_file_name(std::nullopt, "/soft/\xb8\xfc.zip"), std::nullopt);
    EXPECT_EQ(remote_file_name(std::nullopt, "/soft/视频.zip"), "视频.zip");
    std::string long_name;
    for (int i = 0; i < 259; ++i) {
        long_name += "视";
    }
    // The 259-unit limit holds for the name alone, before a folder is put in front of it.
    EXPECT_TRUE(safe_file_name(long_name));
    EXPECT_FALSE(safe_file_name(long_name + "a"));
}

TEST(Naming, AutomaticRenamingCountsOn) {
    std::set<std::string> present;
    // Captures present by reference, so each later change to the set changes what counts as taken.
    auto taken = [&](const std::string& p) { return present.count(p) != 0; };
    // The given name itself isn't tried: nothing is taken yet, and the result is still "(1)".
    EXPECT_EQ(free_name("d\\a.zip", taken), "d\\a(1).zip");
    present = {"d\\a(1).zip"};
    EXPECT_EQ(free_name("d\\a.zip", taken), "d\\a(2).zip");
    // A number already in the name is counted on from, not followed by a second one. It stands
    // before the first dot, so ".tar.gz" stays together.
    EXPECT_EQ(free_name("d/a(7).tar.gz", taken), "d/a(8).tar.gz");
    // Numbers end at 99: 98 still has a successor, and 99 has none even though nothing by that
    // name is taken.
    EXPECT_EQ(free_name("a(98)", taken), "a(99)");
    EXPECT_FALSE(free_name("a(99)", taken));
    EXPECT_EQ(free_name("a(123).zip", taken), "a(123)(1).zip");  // three digits don't count
    EXPECT_EQ(free_name("a(x).zip", taken), "a(x)(1).zip");
    EXPECT_EQ(free_name("d.x/a", taken), "d.x/a(1)");  // the first dot of the name, not the path
    present.clear();
    // With every number from 1 to 99 in use the search gives up and returns no name.
    for (int i = 1; i <= 99; ++i) {
        present.insert("a(" + std::to_string(i) + ").zip");
    }
    EXPECT_FALSE(free_name("a.zip", taken));
    // 252 letters and "\\a.zip" make 258 units, which fits, but "(1)" brings it to 261. The
    // predicate says that nothing is taken, so length is the only reason to refuse.
    const std::string long_path = std::string(252, 'x') + "\\a.zip";  // 258 bytes
    EXPECT_FALSE(free_name(long_path, [](const std::string&) { return false; }));
    // Measured in UTF-16 units: a Chinese folder of 251 characters leaves room for "a(1).zip".
    std::string folder;
    // 250 characters and the backslash are 251 units, and the 8 of "a(1).zip" make 259, just
    // within the limit, although the path has 759 bytes. One more character in front gives 260,
    // and no name is found.
    for (int i = 0; i < 250; ++i) {
        folder += "视";
    }
    folder += "\\";
    auto none = [](const std::string&) { return false; };
    EXPECT_EQ(free_name(folder + "a.zip", none), folder + "a(1).zip");
    EXPECT_FALSE(free_name("视" + folder + "a.zip", none));
}

}  // namespace
}  // namespace zr::download
