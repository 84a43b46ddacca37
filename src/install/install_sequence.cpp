#include "install/install_sequence.h"

#include <exception>
#include <thread>

#include "install/test_seam.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/paths.h"

namespace zr::install {

Status install_package(const std::string& package_path, const std::string& destination,
                       const std::vector<PublicKey>& trusted,
                       std::optional<platform::FileVersion> installed, ExtractOptions options,
                       CheckResult* result, std::uint64_t unchecked_budget) {
    platform::File file;
    // Whoever wrote the package may take a moment to let go of it.
    if (Status s = retry_while_busy([&] { return platform::File::open_read(package_path, file); },
                                    options.busy_limit);
        !s) {
        return s;
    }
    std::uint64_t size = 0;
    if (Status s = file.size(size); !s) {
        return s;
    }
    const FileSource source(file, size);
    ZipArchive archive;
    if (Status s = read_archive(source, archive); !s) {
        return s;
    }
    // The hash and the unpacking read the same handle side by side; the staging waits at the
    // budget for the verdict, and a failed check stops it and undoes it.
    Verdict verdict(unchecked_budget);
    Status check;
    std::thread checker([&]() noexcept {
        try {
            testing::reach(testing::Phase::kCheck);
            check = check_package(source, archive, trusted, installed, result);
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
    if (!check) {
        return check;
    }
    if (!staged) {
        return staged;
    }
    return extraction.commit();
}

void run_installation(InstallSteps& steps, const InstallConfig& config) noexcept {
    const char sep = platform::kSeparator;
    std::string run_dir, package_path, application;
    bool installed_ok = false;
    try {
        run_dir = steps.run_directory();
        package_path = run_dir + sep + steps.package_name();
        application = run_dir + sep + kApplicationExe;

        // Ends the application by force and waits for it, so that its files are free; taken
        // from the system directory so that nothing in the run directory can stand in for it.
        // Without a known system directory no Taskkill runs at all: a bare "\taskkill.exe"
        // would be whatever lies at the root of the current drive.
        const std::string system = steps.system_directory();
        testing::reach(testing::Phase::kTaskkill);
        if (!system.empty()) {
            const std::string taskkill = system + sep + "taskkill.exe";
            steps.run_program(taskkill, "\"" + taskkill + "\" /f /im " + kApplicationExe, 1,
                              kTaskkillLimitMs);
        }

        // What a run cut off during its installation left is put right first, now that the
        // application is ended; over a journal that can't be finished nothing is installed.
        const Status recovered = recover(run_dir, config.extract.busy_limit);
        std::vector<PublicKey> trusted;
        if (recovered && parse_public_keys(config.trusted_keys, trusted)) {
            ExtractOptions options = config.extract;
            options.repair_at_logon = [&steps](bool on) { steps.repair_at_logon(on); };
            installed_ok = install_package(package_path, run_dir + sep, trusted,
                                           steps.file_version(application), options)
                               .ok();
        }
    } catch (...) {
        installed_ok = false;
    }
    try {
        steps.delete_file(package_path);
        for (const char* legacy : kLegacyExes) {
            steps.delete_file(run_dir + sep + legacy);
        }
        testing::reach(testing::Phase::kBox);
        if (installed_ok) {
            steps.message_box(kSuccessText, kSuccessTitle, platform::kMbOk);
        } else {
            steps.message_box(kFailureText, kFailureTitle,
                              platform::kMbOk | platform::kMbIconError);
        }
        steps.start_process("\"" + application + "\"", false, 2);
    } catch (...) {
    }
    steps.end_program(0);
}

}  // namespace zr::install
