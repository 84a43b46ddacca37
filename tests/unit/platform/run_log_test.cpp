#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/run_log.h"

namespace zr {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

fs::path from_utf8(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string& content) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = content.find("\r\n", at)) != std::string::npos; at = nl + 2) {
        out.push_back(content.substr(at, nl - at));
    }
    EXPECT_EQ(at, content.size()) << "a line without CR LF at the end";
    return out;
}

class RunLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runlog::close();
        dir_ = fs::temp_directory_path() / from_utf8("zr-run-log-测试");
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        runlog::close();
        fs::remove_all(dir_);
    }
    fs::path log() const { return dir_ / runlog::kFileName; }
    fs::path dir_;
};

TEST_F(RunLogTest, BlockIsUtf8WithMarkAndCrLfAndEveryLineTimed) {
    const std::string path = runlog::open(utf8(dir_), "");
    ASSERT_EQ(path, utf8(log()));
    runlog::write("run directory C:\\程序 目录");
    runlog::write("exit code 0");
    runlog::close();
    const std::string content = read(log());
    ASSERT_TRUE(content.starts_with("\xEF\xBB\xBF")) << "byte-order mark";
    const auto lines = lines_of(content.substr(3));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("==== zrupdater run of ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[  +0.0")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("] run directory C:\\程序 目录")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("] exit code 0")) << lines[2];
}

TEST_F(RunLogTest, ASecondRunAppendsItsBlockWithoutASecondMark) {
    ASSERT_FALSE(runlog::open(utf8(dir_), "").empty());
    runlog::write("first");
    runlog::close();
    ASSERT_FALSE(runlog::open(utf8(dir_), "").empty());
    runlog::write("second");
    runlog::close();
    const std::string content = read(log());
    EXPECT_EQ(content.rfind("\xEF\xBB\xBF"), 0u);
    const auto lines = lines_of(content.substr(3));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[1].ends_with("first"));
    EXPECT_TRUE(lines[2].starts_with("==== zrupdater"));
    EXPECT_TRUE(lines[3].ends_with("second"));
}

TEST_F(RunLogTest, FallsBackWhenTheFolderCannotBeWrittenAndIsSilentWithoutAny) {
    const fs::path fallback = dir_ / "temp";
    fs::create_directories(fallback);
    const std::string missing = utf8(dir_ / "no such folder");
    EXPECT_EQ(runlog::open(missing, utf8(fallback)), utf8(fallback / runlog::kFileName));
    runlog::write("here");
    runlog::close();
    EXPECT_NE(read(fallback / runlog::kFileName).find("] here\r\n"), std::string::npos);

    EXPECT_EQ(runlog::open(missing, missing), "");
    EXPECT_FALSE(runlog::is_open());
    runlog::write("nowhere");  // no effect, no failure
    EXPECT_FALSE(fs::exists(dir_ / "no such folder"));
}

// A log that is a link leads elsewhere: the elevated helper would write, and a rotation cut, a
// file of anyone's choosing with administrator rights. It is passed over like a log that can't be
// written.
TEST_F(RunLogTest, ALogThatIsALinkIsPassedOver) {
    const fs::path victim = dir_ / "victim.txt";
    const fs::path fallback = dir_ / "temp";
    fs::create_directories(fallback);
    struct Case {
        const char* name;
        void (*make)(const fs::path& target, const fs::path& link);
    } cases[] = {
        {"hard link", [](const fs::path& t, const fs::path& l) { fs::create_hard_link(t, l); }},
#ifndef _WIN32  // MinGW's library makes no symbolic links
        {"symbolic link", [](const fs::path& t, const fs::path& l) { fs::create_symlink(t, l); }},
#endif
    };
    for (const Case& c : cases) {
        {
            std::ofstream out(victim, std::ios::binary | std::ios::trunc);
            out << "someone else's file";
        }
        fs::remove(log());
        c.make(victim, log());
        EXPECT_EQ(runlog::open(utf8(dir_), utf8(fallback)), utf8(fallback / runlog::kFileName))
            << c.name;
        runlog::write("ours");
        runlog::close();
        EXPECT_EQ(read(victim), "someone else's file") << c.name;
    }
}

// A folder on the way to the log that is a link (a junction that the user made in the temporary
// folder, where an elevated run would write with administrator rights): the log is passed over
// like one that can't be written, the file the link leads to is left as it was, and where there
// was none, none is left.
TEST_F(RunLogTest, ALogWhoseFolderIsALinkIsPassedOver) {
#ifdef _WIN32
    // Wine makes no links of its own: the build links log-link/steer to log-link/elsewhere on
    // the Linux side, which Wine shows as a link.
    std::string unix_path = ZR_LINKED_FOLDER;
    for (char& c : unix_path) {
        c = c == '/' ? '\\' : c;
    }
    const fs::path links = from_utf8("Z:" + unix_path);
    const fs::path linked = links / "steer";
    const fs::path elsewhere = links / "elsewhere";
    for (const auto& entry : fs::directory_iterator(elsewhere)) {
        fs::remove_all(entry.path());
    }
#else
    const fs::path linked = dir_ / "steer";
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, linked);
#endif
    const fs::path fallback = dir_ / "temp";
    fs::create_directories(fallback);
    const fs::path victim = elsewhere / runlog::kFileName;
    for (const bool victim_there : {true, false}) {
        SCOPED_TRACE(victim_there ? "a file where the link leads" : "no file there");
        fs::remove(victim);
        if (victim_there) {
            std::ofstream out(victim, std::ios::binary);
            out << "someone else's file";
        }
        EXPECT_EQ(runlog::open(utf8(linked), utf8(fallback)), utf8(fallback / runlog::kFileName));
        runlog::write("ours");
        runlog::close();
        EXPECT_EQ(fs::exists(victim), victim_there);
        if (victim_there) {
            EXPECT_EQ(read(victim), "someone else's file");
        }
        EXPECT_NE(read(fallback / runlog::kFileName).find("] ours\r\n"), std::string::npos);
    }
    // The same folder by its own name is the log's.
    EXPECT_EQ(runlog::open(utf8(elsewhere), ""), utf8(victim));
    runlog::close();
}

TEST_F(RunLogTest, NothingFromOutsideCanStartALineOrBreakTheText) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
        {"a\r\n[  +0.000] forged", "a\\x0D\\x0A[  +0.000] forged"},
        {"tab\there", "tab\\x09here"},
        {"del\x7f", "del\\x7F"},
        {"视频", "视频"},
        {"\xE8\xA7", "\\xE8\\xA7"},           // cut sequence
        {"\xC0\xAF", "\\xC0\\xAF"},           // overlong slash
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // surrogate
        {"\xB5\xC7", "\\xB5\\xC7"},           // GBK bytes, not UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runlog::printable(c.in), c.out) << c.in;
    }
    // The longest path Windows gives, in Chinese, stays whole: the maker needs the folder.
    std::string deepest = "run directory C:\\";
    for (int i = 0; i < 256; ++i) {
        deepest += "视";
    }
    EXPECT_EQ(runlog::printable(deepest), deepest);
    const std::string longer = runlog::printable(std::string(5000, 'x'));
    EXPECT_EQ(longer, std::string(runlog::kLineLimit, 'x') + "...");

    ASSERT_FALSE(runlog::open(utf8(dir_), "").empty());
    runlog::write("Location: /a\r\nforged line");
    runlog::close();
    const auto lines = lines_of(read(log()).substr(3));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with("Location: /a\\x0D\\x0Aforged line")) << lines[1];
}

std::string block(char fill, std::size_t body) {
    return "==== zrupdater run of x ====\r\n" + std::string(body, fill) + "\r\n";
}

TEST(RunLogBlocks, OnlyNewestWholeBlocksStay) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string a = block('a', 100), b = block('b', 100), c = block('c', 100);
    const std::string all = bom + a + b + c;
    struct Case {
        std::size_t limit;
        std::string kept;
    } cases[] = {
        {all.size(), all},
        {all.size() - 1, bom + b + c},
        {bom.size() + c.size(), bom + c},
        {bom.size() + c.size() - 1, ""},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(runlog::keep_recent_blocks(all, k.limit), k.kept) << k.limit;
    }
    // A block's head inside a line is text, not a new block.
    const std::string inner = bom + "==== zrupdater run of x ====\r\nsaid ==== zrupdater\r\n";
    EXPECT_EQ(runlog::keep_recent_blocks(inner, inner.size()), inner);
    EXPECT_EQ(runlog::keep_recent_blocks(bom + "no blocks at all\r\n", 1000), "");
}

TEST_F(RunLogTest, AFullFileLosesItsOldestBlocksAndARunStaysWithinItsShare) {
    // Blocks of about 100 KiB: ten of them pass the limit.
    {
        std::ofstream out(log(), std::ios::binary);
        out << "\xEF\xBB\xBF";
        for (char c = 'a'; c < 'a' + 10; ++c) {
            out << block(c, 100 * 1024);
        }
    }
    ASSERT_FALSE(runlog::open(utf8(dir_), "").empty());
    for (int i = 0; i < 20000; ++i) {  // far more than one block may hold
        runlog::write("retry " + std::to_string(i) + " after a read timed out (os error 10060)");
    }
    runlog::close();
    const std::string content = read(log());
    EXPECT_LT(content.size(), runlog::kFileLimit);
    EXPECT_TRUE(content.starts_with("\xEF\xBB\xBF==== zrupdater run of x ====\r\n"));
    EXPECT_EQ(content.find(std::string(100, 'a')), std::string::npos) << "oldest block dropped";
    EXPECT_NE(content.find(std::string(100, 'j')), std::string::npos) << "newest old block kept";
    const auto lines = lines_of(content.substr(3));
    EXPECT_TRUE(lines.back().ends_with("the block is full)")) << lines.back();
    const std::size_t ours = content.size() - content.rfind("==== zrupdater run of 2");
    EXPECT_LE(ours, runlog::kBlockLimit);
}

// A log someone else wrote or saved (Notepad, "echo. > zrupdater.log") keeps its text, but the
// file starts with the one mark again and our block starts on a line of its own.
TEST_F(RunLogTest, ALogWithoutTheMarkOrALineEndIsMadeWholeAgain) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string before;
        std::string kept;  // what stays ahead of our block
    } cases[] = {
        {"no mark", "a line of the user's\r\n", bom + "a line of the user's\r\n"},
        {"no mark, no line end", "\xB8\xFC\xD0\xC2", bom + "\xB8\xFC\xD0\xC2\r\n"},
        {"an old block cut short", bom + block('a', 10) + "[  +1.000] cut sh",
         bom + block('a', 10) + "[  +1.000] cut sh\r\n"},
        {"only the mark", bom, bom},
    };
    for (const Case& c : cases) {
        {
            std::ofstream out(log(), std::ios::binary | std::ios::trunc);
            out << c.before;
        }
        ASSERT_FALSE(runlog::open(utf8(dir_), "").empty()) << c.name;
        runlog::write("ours");
        runlog::close();
        const std::string content = read(log());
        EXPECT_EQ(content.rfind(bom), 0u) << c.name << ": one mark, at the start";
        EXPECT_TRUE(content.starts_with(c.kept + "==== zrupdater run of "))
            << c.name << ": " << content;
        EXPECT_TRUE(content.ends_with("] ours\r\n")) << c.name;
        // The next rotation finds our block: it starts a line.
        EXPECT_TRUE(runlog::keep_recent_blocks(content, content.size() - c.kept.size() + 3)
                        .starts_with(bom + "==== zrupdater run of "))
            << c.name;
    }
}

// Far beyond anything the log writes itself (a file put there, or grown by some other program):
// only its end is read, the run goes on, and the file is back below its limit.
TEST_F(RunLogTest, AHugeLogIsCutFromItsEndWithoutBeingReadWhole) {
    const std::string last = block('z', 1000);
    {
        std::ofstream out(log(), std::ios::binary);
        out << "\xEF\xBB\xBF" << block('a', 1000);
    }
    // Sparse: 3 GiB that cost no disk, more than a 32-bit process can hold.
    fs::resize_file(log(), std::uint64_t{3} << 30);
    {
        std::ofstream out(log(), std::ios::binary | std::ios::app);
        out << "\r\n" << last;
    }
    std::string path;
    ASSERT_NO_THROW(path = runlog::open(utf8(dir_), ""));
    EXPECT_EQ(path, utf8(log()));
    runlog::write("ours");
    runlog::close();
    const std::string content = read(log());
    EXPECT_LT(content.size(), runlog::kFileLimit);
    EXPECT_TRUE(content.starts_with("\xEF\xBB\xBF" + last + "==== zrupdater run of "));
    EXPECT_TRUE(content.ends_with("] ours\r\n"));
}

TEST_F(RunLogTest, LinesFromManyThreadsStayWhole) {
    ASSERT_FALSE(runlog::open(utf8(dir_), "").empty());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                runlog::write("thread " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    runlog::close();
    const auto lines = lines_of(read(log()).substr(3));
    ASSERT_EQ(lines.size(), 801u);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find("] thread "), std::string::npos) << lines[i];
    }
}

}  // namespace
}  // namespace zr
