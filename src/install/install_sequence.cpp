#include "install/install_sequence.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "install/test_seam.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/run_log.h"

namespace zr::install {

namespace {

std::string taskkill_outcome(const platform::ProgramEnd& end) {
    if (!end.started) {
        return "Taskkill did not start (os error " + std::to_string(end.os_error) + ")";
    }
    if (!end.ended) {
        return "Taskkill did not end within " + std::to_string(kTaskkillLimitMs / 1000) + " s";
    }
    // 128: no such process, the application was not running.
    return "Taskkill ended with exit code " + std::to_string(end.exit_code);
}

// A roll-back that could not finish leaves its journal, which the next start walks on.
const char* put_back_outcome(const Extraction& extraction) {
    return extraction.put_back()
               ? "; the run directory was put back as it was"
               : "; not everything could be put back yet: the journal stays, and the next start "
                 "finishes putting it back";
}

}  // namespace

Status install_package(const std::string& package_path, const std::string& destination,
                       const std::vector<PublicKey>& trusted,
                       std::optional<platform::FileVersion> installed, ExtractOptions options,
                       CheckResult* result) {
    platform::File file;
    std::uint64_t size = 0;
    // Whoever wrote the package may take a moment to let go of it. A package that is gone or
    // can't be read (an antivirus program may have taken it) says so with the system's code.
    Status opened = retry_while_busy([&] { return platform::File::open_read(package_path, file); },
                                     options.busy_limit);
    if (opened.ok()) {
        opened = file.size(size);
    }
    if (!opened.ok()) {
        runlog::write("package " + package_path + " could not be read: " + opened.message());
        return opened;
    }
    runlog::write("package " + package_path + ": " + std::to_string(size) + " bytes");
    const FileSource source(file, size);
    ZipArchive archive;
    if (Status read = read_archive(source, archive); !read.ok()) {
        runlog::write("package check failed: " + read.message());
        return read;
    }
    // The hash and the unpacking read the same handle side by side; the staging waits at the
    // budget for the verdict, and a failed check stops it and undoes it.
    Verdict verdict;
    Status check;
    CheckResult checked;
    std::thread checker([&]() noexcept {
        try {
            testing::reach(testing::Phase::kCheck);
            check = check_package(source, archive, trusted, installed, &checked);
        } catch (const std::exception& e) {
            check = Status(ErrorKind::kSignature, std::string("package check: ") + e.what());
        } catch (...) {
            check = Status(ErrorKind::kSignature, "package check: failed");
        }
        verdict.decide(check.ok());
    });
    options.verdict = &verdict;
    Status staged;
    Extraction extraction(source, archive, destination, options);
    try {
        staged = extraction.stage();
    } catch (const std::exception& e) {
        staged = Status(ErrorKind::kIo, std::string("unpacking: ") + e.what());
    }
    checker.join();
    if (result) {
        *result = checked;
    }
    if (!check.ok()) {
        runlog::write("package check failed: " + check.message() + "; nothing was unpacked");
        return check;
    }
    runlog::write("package check passed: key id " + key_id_text(checked.key_id) +
                  ", package version " + version_text(checked.package_version) +
                  (installed ? ", installed " + version_text(*installed) : ""));
    if (!staged.ok()) {
        runlog::write("unpacking failed: " + staged.message() + put_back_outcome(extraction));
        return staged;
    }
    Status committed = extraction.commit();
    if (!committed.ok()) {
        runlog::write("putting the files in place failed: " + committed.message() +
                      put_back_outcome(extraction));
        return committed;
    }
    runlog::write("unpacked " + std::to_string(archive.entries.size()) + " entries");
    return committed;
}

bool InstallSteps::keep_package(const std::string& package, const std::string& kept) {
    // Its attributes cleared first: a read-only one would refuse to be replaced.
    (void)platform::set_normal_attributes(kept);
    if (!platform::replace_file(package, kept).ok()) {
        return false;
    }
    (void)platform::set_hidden(kept);
    return true;
}

Status repair_cut_off_runs(InstallSteps& steps, const std::string& run_directory,
                           std::chrono::milliseconds busy_limit, bool again, bool* found) {
    if (found != nullptr) {
        *found = false;
    }
    std::vector<std::string> journals;
    if (Status listed = list_journals(run_directory, journals); !listed.ok()) {
        return listed;
    }
    if (journals.empty()) {
        return {};  // the common start pays one look at the folder
    }
    if (found != nullptr) {
        *found = true;
    }
    if (again) {
        for (const std::string& journal : journals) {
            steps.repair_at_logon(journal, true);
        }
    }
    std::vector<std::string> left;
    const Status recovered = recover(run_directory, busy_limit, &left);
    for (const std::string& journal : journals) {
        if (std::find(left.begin(), left.end(), journal) == left.end()) {
            steps.repair_at_logon(journal, false);
        }
    }
    return recovered;
}

void run_installation(InstallSteps& steps, const InstallConfig& config) noexcept {
    const char sep = platform::kSeparator;
    std::string run_dir, package_path, application;
    bool installed_ok = false;
    try {
        run_dir = steps.run_directory();
        package_path = run_dir + sep + config.package_name;
        application = run_dir + sep + kApplicationExe;

        // Ends the application by force and waits for it, so that its files are free; taken
        // from the system directory so that nothing in the run directory can stand in for it.
        // Without a known system directory no Taskkill runs at all: a bare "\taskkill.exe"
        // would be whatever lies at the root of the current drive.
        const std::string system = steps.system_directory();
        testing::reach(testing::Phase::kTaskkill);
        if (!system.empty()) {
            const std::string taskkill = system + sep + "taskkill.exe";
            runlog::write(taskkill_outcome(
                steps.run_program(taskkill, "\"" + taskkill + "\" /f /im " + kApplicationExe,
                                  platform::WindowMode::kHide, kTaskkillLimitMs)));
        } else {
            runlog::write("no system directory: no Taskkill");
        }

        // What a run cut off during its installation left is put right first, now that the
        // application is ended; over a journal that can't be finished nothing is installed.
        const Status recovered =
            repair_cut_off_runs(steps, run_dir, config.extract.busy_limit, false);
        if (!recovered.ok()) {
            runlog::write("an earlier installation that was cut off could not be put right: " +
                          recovered.message() + "; nothing is installed over it");
        }
        std::vector<PublicKey> trusted;
        Status keys;
        if (recovered.ok()) {
            keys = parse_public_keys(config.trusted_keys, trusted);
            if (!keys.ok()) {
                runlog::write("package check failed: the trusted keys: " + keys.message() +
                              "; nothing was unpacked");
            }
        }
        if (recovered.ok() && keys.ok()) {
            ExtractOptions options = config.extract;
            options.repair_at_logon = [&steps](const std::string& journal, bool on) {
                steps.repair_at_logon(journal, on);
            };
            installed_ok = install_package(package_path, run_dir + sep, trusted,
                                           steps.file_version(application), options)
                               .ok();
        }
    } catch (...) {
        installed_ok = false;
        runlog::write("the installation failed: out of memory");
    }
    try {
        auto remove = [&](const std::string& path) {
            runlog::write(
                (steps.delete_file(path) ? "deleted " : "not deleted (missing or in use) ") + path);
        };
        // Only a package that passed its check and whose installation committed is kept: the
        // next update takes bytes from it, proven there by the new package's signature.
        const std::string kept = run_dir + sep + kKeptPackage;
        if (installed_ok && config.keep_previous) {
            if (steps.keep_package(package_path, kept)) {
                runlog::write("kept the package as " + kept);
            } else {
                runlog::write("could not keep the package as " + kept);
                remove(package_path);
            }
        } else {
            remove(package_path);
            if (!config.keep_previous && platform::path_kind(kept) != platform::PathKind::kNone) {
                remove(kept);  // kept by a build that kept them
            }
        }
        for (const char* legacy : kLegacyExes) {
            remove(run_dir + sep + legacy);
        }
        testing::reach(testing::Phase::kBox);
        const char* text = installed_ok ? kSuccessText : kFailureText;
        runlog::write(std::string("box shown: ") + text);
        if (installed_ok) {
            steps.message_box(kSuccessText, kSuccessTitle, platform::kMbOk);
        } else {
            steps.message_box(kFailureText, kFailureTitle,
                              platform::kMbOk | platform::kMbIconError);
        }
        runlog::write("box closed");
        if (config.start_application) {
            const bool started = steps.start_process("\"" + application + "\"", false,
                                                     platform::WindowMode::kShowNormal);
            runlog::write((started ? "started " : "could not start ") + application);
        } else {
            runlog::write(
                "the application's start is left to the instance that waits for this one");
        }
    } catch (...) {
    }
    steps.end_program(0);
}

}  // namespace zr::install
