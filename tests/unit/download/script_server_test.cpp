// The scripted server is strict: at its end it fails the test that made it for every request
// other than the expected one, every connection beyond its script, and every needed step or
// served file that nobody asked for. Its failures are caught here and compared.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "script_server.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zr::test {
namespace {

using ::testing::HasSubstr;

// Sends one request and reads the answer until the server closes.
std::string exchange(std::uint16_t port, const std::string& request) {
    platform::Address at;
    platform::Socket s;
    const std::atomic<bool> stop{false};
    if (!platform::resolve("127.0.0.1", port, at).ok() || !s.connect(at, 2000, stop).ok() ||
        !s.send_all(request, 2000, stop).ok()) {
        return "(no exchange)";
    }
    std::string answer;
    char buf[4096];
    std::size_t got = 0;
    while (s.receive(buf, got, 5000, stop).ok() && got > 0) {
        answer.append(buf, got);
    }
    return answer;
}

const std::string kGetA = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kGetB = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ScriptServer, FailsTheTestAtItsEndForWhatDidNotGoAsScripted) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::optional<Need> file;  // a file served beyond the script, needed or not
        std::vector<std::string> requests;
        std::vector<std::string> failures;  // a part of each failure's message, in order
    };
    const Step a{.expect = kGetA, .head = ScriptServer::ok_head(1), .body = "a"};
    const Step b{.expect = kGetB, .head = ScriptServer::ok_head(1), .body = "b"};
    Step b_maybe = b;
    b_maybe.need = Need::kMayNotCome;
    const Case cases[] = {
        {"every step taken", {a, b}, {}, {kGetA, kGetB}, {}},
        {"a step never asked for",
         {a, b},
         {},
         {kGetA},
         {"step 2 of 2 was never asked for (GET /b HTTP/1.1)"}},
        {"the server never reached", {a}, {}, {}, {"step 1 of 1 was never asked for"}},
        {"another request than the one expected",
         {a},
         {},
         {kGetB},
         {"step 1 expected:\n" + kGetA + "\ngot:\n" + kGetB}},
        {"a connection beyond the script",
         {a},
         {},
         {kGetA, kGetB},
         {"a connection beyond the script, with: " + kGetB}},
        {"no script: any connection is one too many",
         {},
         {},
         {kGetA},
         {"a connection beyond the script"}},
        {"a step that may not come, not taken", {a, b_maybe}, {}, {kGetA}, {}},
        {"a step that may not come, taken", {a, b_maybe}, {}, {kGetA, kGetB}, {}},
        {"a served file never asked for",
         {a},
         Need::kNeeded,
         {kGetA},
         {"the file it serves was never asked for"}},
        {"a served file asked for", {a}, Need::kNeeded, {kGetA, kGetB, kGetB}, {}},
        {"a served file that may not be asked for", {a}, Need::kMayNotCome, {kGetA}, {}},
        {"all at once",
         {a, b},
         Need::kNeeded,
         {kGetB},
         {"step 1 expected", "step 2 of 2 was never asked for",
          "the file it serves was never asked for"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::TestPartResultArray caught;
        int made_at = 0;
        {
            const ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &caught);
            made_at = __LINE__ + 1;
            ScriptServer server;
            for (const Step& step : c.script) {
                server.add(step);
            }
            if (c.file) {
                server.serve_file("file", {}, *c.file);
            }
            for (const std::string& request : c.requests) {
                exchange(server.port(), request);
            }
        }
        ASSERT_EQ(static_cast<std::size_t>(caught.size()), c.failures.size());
        for (int i = 0; i < caught.size(); ++i) {
            const ::testing::TestPartResult& failure = caught.GetTestPartResult(i);
            EXPECT_TRUE(failure.nonfatally_failed());
            EXPECT_THAT(failure.message(), HasSubstr(c.failures[static_cast<std::size_t>(i)]));
            EXPECT_THAT(failure.message(), HasSubstr("scripted server 127.0.0.1:"));
            EXPECT_THAT(failure.file_name(), HasSubstr("script_server_test.cpp"));
            EXPECT_EQ(failure.line_number(), made_at);
        }
    }
}

// What the steps answer reaches the client as scripted, and the file is served whole or from
// the byte a Range asks for.
TEST(ScriptServer, AnswersAsScripted) {
    ScriptServer server;
    server.add(Step{.expect = kGetA, .head = ScriptServer::ok_head(5), .body = "hello"});
    server.add(Step{.head = ScriptServer::ok_head(5), .body = "hello", .close_after = 2});
    server.serve_file("0123456789");
    EXPECT_EQ(exchange(server.port(), kGetA), ScriptServer::ok_head(5) + "hello");
    EXPECT_EQ(exchange(server.port(), kGetB), ScriptServer::ok_head(5) + "he");
    EXPECT_EQ(exchange(server.port(), kGetB), ScriptServer::ok_head(10) + "0123456789");
    EXPECT_EQ(exchange(server.port(), "GET /b HTTP/1.1\r\nRange: bytes=7-\r\n\r\n"),
              "HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\n"
              "Content-Range: bytes 7-9/10\r\n\r\n789");
    EXPECT_TRUE(server.done());
    EXPECT_EQ(server.connections(), 4);
}

}  // namespace
}  // namespace zr::test
