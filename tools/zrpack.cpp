// zrpack: the maker's tool for update packages.
//
//   zrpack list   PACKAGE                      every entry as the updater will write it
//   zrpack strip  PACKAGE OUT                  the package without its comment, for signing
//   zrpack embed  PACKAGE SIGNATURE [OUT]      put a minisign signature into the comment
//   zrpack verify PACKAGE [-P KEY|-p FILE]...  check it as the updater does
//   zrpack plan   OLD NEW [-P KEY|-p FILE]...  what an updater that kept OLD fetches for NEW
//
// Options: --go-on (embed/verify despite warnings about names), --installed A.B.C.D (verify
// as against an installed application of that version).
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "install/delta.h"
#include "install/package_check.h"
#include "install/zip_archive.h"
#include "tools/package_maker.h"
#include "zr_settings.h"

namespace {

using namespace zr;
using namespace zr::install;
using namespace zr::pack;

int usage() {
    std::fputs(
        "usage: zrpack list PACKAGE\n"
        "       zrpack strip PACKAGE OUT\n"
        "       zrpack embed PACKAGE SIGNATURE [OUT] [--go-on]\n"
        "       zrpack verify PACKAGE [-P KEY | -p KEYFILE]... [--installed A.B.C.D] [--go-on]\n"
        "       zrpack plan OLD NEW [-P KEY | -p KEYFILE]...\n",
        stderr);
    return 2;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "zrpack: %s\n", what.c_str());
    return 1;
}

bool read_all(const std::string& path, std::vector<std::uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

bool write_all(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const std::string temp = path + ".zrpack-tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::remove(temp.c_str());
            return false;
        }
    }
    std::remove(path.c_str());
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

// Prints the entries; returns the number of problems (refused names, GBK lookalikes counted
// only when go_on is false).
int review(const ZipArchive& archive, bool print, bool go_on) {
    int problems = 0;
    std::set<std::string> folders;  // made by folder entries so far
    const auto reports = review_entries(archive);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const EntryReport& r = reports[i];
        const ZipEntry& e = archive.entries[i];
        if (print) {
            std::printf("%-6s %10llu  %s\n", r.folder ? "folder" : "file",
                        static_cast<unsigned long long>(e.uncompressed_size),
                        r.written_name.c_str());
        }
        const std::string where =
            "entry " + std::to_string(i + 1) + " \"" + r.written_name + "\": ";
        if (r.utf8_lookalike) {
            std::fprintf(stderr,
                         "zrpack: %sname is UTF-8 without the UTF-8 flag and would unpack as GBK "
                         "(make the ZIP with 7z -mcu=on or Python's zipfile)%s\n",
                         where.c_str(), go_on ? "; going on" : "");
            if (!go_on) {
                ++problems;
            }
        }
        if (!r.accepted.ok()) {
            std::fprintf(stderr, "zrpack: %s%s\n", where.c_str(), r.accepted.message().c_str());
            ++problems;
            continue;
        }
        std::string folder = r.written_name;
        if (r.folder) {
            // A folder entry makes every missing level above it too.
            for (std::size_t cut = folder.find_first_of("/\\"); cut != std::string::npos;
                 cut = folder.find_first_of("/\\", cut + 1)) {
                folders.insert(folder.substr(0, cut));
            }
            folders.insert(folder);
        } else {
            const std::size_t cut = folder.find_last_of("/\\");
            if (cut != std::string::npos && !folders.count(folder.substr(0, cut))) {
                std::fprintf(stderr,
                             "zrpack: %sno folder entry for \"%s\" before it: the folder must "
                             "already exist in the run directory\n",
                             where.c_str(), folder.substr(0, cut).c_str());
            }
        }
    }
    return problems;
}

Status load(const std::string& path, std::vector<std::uint8_t>& bytes, ZipArchive& archive) {
    if (!read_all(path, bytes)) {
        return Status(ErrorKind::kIo, "cannot read " + path);
    }
    return read_archive(MemorySource(bytes), archive);
}

int cmd_list(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    ZipArchive archive;
    if (Status loaded = load(path, bytes, archive); !loaded.ok()) {
        return fail(loaded.message());
    }
    const int problems = review(archive, true, false);
    std::printf("%zu entries; comment %zu bytes\n", archive.entries.size(), archive.comment.size());
    return problems ? 1 : 0;
}

int cmd_strip(const std::string& in, const std::string& out) {
    std::vector<std::uint8_t> bytes;
    if (!read_all(in, bytes)) {
        return fail("cannot read " + in);
    }
    if (Status stripped = strip_comment(bytes); !stripped.ok()) {
        return fail(stripped.message());
    }
    return write_all(out, bytes) ? 0 : fail("cannot write " + out);
}

int cmd_embed(const std::string& in, const std::string& sig_path, const std::string& out,
              bool go_on) {
    std::vector<std::uint8_t> bytes;
    ZipArchive archive;
    if (Status loaded = load(in, bytes, archive); !loaded.ok()) {
        return fail(loaded.message());
    }
    if (review(archive, false, go_on) != 0) {
        return fail("not embedding: the updater would refuse or misname entries (see above)");
    }
    std::vector<std::uint8_t> sig_bytes;
    if (!read_all(sig_path, sig_bytes)) {
        return fail("cannot read " + sig_path);
    }
    const std::string sig(sig_bytes.begin(), sig_bytes.end());
    if (Status embedded = embed_signature(bytes, sig); !embedded.ok()) {
        return fail(embedded.message());
    }
    if (!write_all(out, bytes)) {
        return fail("cannot write " + out);
    }
    std::printf("embedded %zu bytes of signature into %s\n", sig.size(), out.c_str());
    return 0;
}

int cmd_verify(const std::string& path, const std::string& keys,
               std::optional<FileVersion> installed, bool go_on) {
    std::vector<PublicKey> trusted;
    if (Status parsed = parse_public_keys(keys, trusted); !parsed.ok()) {
        return fail(parsed.message());
    }
    std::vector<std::uint8_t> bytes;
    ZipArchive archive;
    if (Status loaded = load(path, bytes, archive); !loaded.ok()) {
        return fail(loaded.message());
    }
    CheckResult result;
    if (Status checked = check_package(MemorySource(bytes), archive, trusted, installed, &result);
        !checked.ok()) {
        return fail(checked.message());
    }
    if (review(archive, false, go_on) != 0) {
        return fail("the signature is good, but the updater would refuse entries (see above)");
    }
    std::printf("good package: version %s, %zu entries, trusted comment \"%s\"\n",
                version_text(result.package_version).c_str(), archive.entries.size(),
                result.trusted_comment.c_str());
    return 0;
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%",
                  whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return buf;
}

// The updater's own planning, over NEW as its server would serve it: the end first, then more
// of it while the planner asks, then the ranges of the plan.
int cmd_plan(const std::string& old_path, const std::string& new_path, const std::string& keys) {
    std::vector<PublicKey> trusted;
    if (Status parsed = parse_public_keys(keys, trusted); !parsed.ok()) {
        return fail(parsed.message());
    }
    std::vector<std::uint8_t> old_bytes, new_bytes;
    if (!read_all(old_path, old_bytes)) {
        return fail("cannot read " + old_path);
    }
    if (!read_all(new_path, new_bytes)) {
        return fail("cannot read " + new_path);
    }
    const std::uint64_t size = new_bytes.size();
    ZipArchive old_archive;
    if (Status read = read_archive(MemorySource(old_bytes), old_archive); !read.ok()) {
        std::printf(
            "a user who has %s fetches the whole package (%llu bytes): the updater "
            "refuses the kept package: %s\n",
            old_path.c_str(), static_cast<unsigned long long>(size), read.message().c_str());
        return 0;
    }
    const DeltaOutline o = plan_from_package(old_archive, MemorySource(new_bytes), trusted);
    const download::EndReading& r = o.reading;
    if (r.end_known) {
        const download::NewPackageEnd& end = r.plan.end;
        std::printf("%s: %llu bytes, %zu entries", new_path.c_str(),
                    static_cast<unsigned long long>(end.size), end.entries);
        if (!end.version.empty()) {
            std::printf(", version %s (key %s)", end.version.c_str(), end.key_id.c_str());
        }
        std::printf("\n");
    }
    if (r.verdict != download::EndReading::Verdict::kPlan) {
        std::printf("a user who has %s fetches the whole package (%llu bytes): %s\n",
                    old_path.c_str(), static_cast<unsigned long long>(size),
                    r.why.message().c_str());
        return 0;
    }
    const download::DeltaPlan& plan = r.plan;
    const std::uint64_t end_bytes =
        plan.pieces.back().from == download::DeltaPiece::From::kEnd ? plan.pieces.back().length : 0;
    std::printf("a user who has %s fetches %llu bytes (%s of the package) in %zu requests:\n",
                old_path.c_str(), static_cast<unsigned long long>(plan.fetched_bytes),
                percent(plan.fetched_bytes, size).c_str(),
                static_cast<std::size_t>(o.end_requests) + plan.requests);
    std::printf("  the end:     %10llu bytes in %d request%s\n",
                static_cast<unsigned long long>(end_bytes), o.end_requests,
                o.end_requests == 1 ? "" : "s");
    std::printf("  the changes: %10llu bytes in %zu range request%s\n",
                static_cast<unsigned long long>(plan.fetched_bytes - end_bytes), plan.requests,
                plan.requests == 1 ? "" : "s");
    const std::uint64_t end_from = size - end_bytes;
    std::size_t in_part = 0;
    for (const PlannedEntry& e : o.entries) {
        if (e.copied == 0) {
            std::printf("  fetch  %10llu  %s%s\n", static_cast<unsigned long long>(e.fetched),
                        e.stored_name.c_str(), e.offset >= end_from ? " (with the end)" : "");
        } else if (e.fetched > 0) {
            ++in_part;
        }
    }
    std::printf("copied from %s: %zu entries, %llu bytes", old_path.c_str(), plan.copied_entries,
                static_cast<unsigned long long>(plan.copied_bytes));
    if (in_part > 0) {
        // A local header fetched, or the entry's last bytes in the end.
        std::printf(" (%zu of them in part)", in_part);
    }
    std::printf("\n");
    return 0;
}

std::string key_from_file(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("RW")) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
                line.pop_back();
            }
            return line;
        }
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool go_on = false;
    std::string keys;
    std::optional<FileVersion> installed;
    std::vector<std::string> plain;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--go-on") {
            go_on = true;
        } else if ((a == "-P" || a == "-p" || a == "--installed") && i + 1 < args.size()) {
            const std::string& v = args[++i];
            if (a == "--installed") {
                FileVersion fv{};
                if (!parse_version("version=" + v, fv).ok()) {
                    return fail("--installed wants A.B.C.D");
                }
                installed = fv;
                continue;
            }
            const std::string key = a == "-P" ? v : key_from_file(v);
            if (key.empty()) {
                return fail("no minisign public key in " + v);
            }
            keys += (keys.empty() ? "" : ";") + key;
        } else if (a.starts_with("-")) {
            return usage();
        } else {
            plain.push_back(a);
        }
    }
    if (plain.empty()) {
        return usage();
    }
    const std::string& cmd = plain[0];
    if (cmd == "list" && plain.size() == 2) {
        return cmd_list(plain[1]);
    }
    if (cmd == "strip" && plain.size() == 3) {
        return cmd_strip(plain[1], plain[2]);
    }
    if (cmd == "embed" && (plain.size() == 3 || plain.size() == 4)) {
        return cmd_embed(plain[1], plain[2], plain.size() == 4 ? plain[3] : plain[1], go_on);
    }
    const std::string trusted = keys.empty() ? std::string(settings::kTrustedKeys) : keys;
    if (cmd == "verify" && plain.size() == 2) {
        return cmd_verify(plain[1], trusted, installed, go_on);
    }
    if (cmd == "plan" && plain.size() == 3) {
        return cmd_plan(plain[1], plain[2], trusted);
    }
    return usage();
}
